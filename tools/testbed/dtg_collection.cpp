// The DTG collection stand-in.

#include "testbed/dtg_collection.h"

#include <utility>

namespace testbed {

// The answer is built from upload_.port() and not from upload_port, which may be 0, so both
// services must exist before set_answer() runs.
DtgCollection::DtgCollection(std::string host, int upload_port, int vdr_blk, int row_vdr)
    : alloc_(host, kAllocPort), upload_(host, upload_port) {
  set_answer(sdp_answer(upload_.host(), upload_.port(), vdr_blk, row_vdr));
  upload_.set_handler(std::string(kUploadPath), [this](const Request& r) {
    std::lock_guard lock(mutex_);
    Reply reply;
    reply.content_type = "text/plain";
    // A refused upload returns before the block is stored, so it neither shows in blocks() nor
    // wakes a waiter.
    if (fail_count_ > 0) {
      --fail_count_;
      reply.status = fail_status_;
      return reply;
    }
    blocks_.push_back(r.body);
    changed_.notify_all();
    return reply;
  });
}

std::string DtgCollection::sdp_answer(std::string_view host, int port, int vdr_blk, int row_vdr) {
  std::string h(host);
  return "v=0\r\n"
         "o=- 0 0 IN IP4 " +
         h +
         "\r\n"
         "s=cs-alloc\r\n"
         "c=IN IP4 " +
         h +
         "\r\n"
         "t=0 0\r\n"
         "m=application " +
         std::to_string(port) +
         " TCP vdrb\r\n"
         "a=vdr-blk:" +
         std::to_string(vdr_blk) +
         "\r\n"
         "a=row-vdr:" +
         std::to_string(row_vdr) + "\r\n";
}

// Takes no lock: mutex_ guards the upload record, and this touches only alloc_.
void DtgCollection::set_answer(std::string text) {
  Reply r;
  r.body = std::move(text);
  r.content_type = "application/sdp";
  alloc_.set_reply(std::string(kAllocPath), std::move(r));
}

void DtgCollection::fail_uploads(int count, int status) {
  std::lock_guard lock(mutex_);
  fail_count_ = count;
  fail_status_ = status;
}

std::vector<std::string> DtgCollection::blocks() const {
  std::lock_guard lock(mutex_);
  return blocks_;
}

std::vector<std::string> DtgCollection::wait_for_blocks(size_t count,
                                                        std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate is checked under mutex_, which the upload handler holds while it stores a block,
  // so no arrival is missed. On timeout the result may hold fewer than count blocks, and the
  // caller must check its size.
  changed_.wait_for(lock, timeout, [&] { return blocks_.size() >= count; });
  return blocks_;
}

}  // namespace testbed

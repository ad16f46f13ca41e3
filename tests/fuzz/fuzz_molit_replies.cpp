// Feeds arbitrary replies to the judging of the authority's answers: byte 0 picks the exchange
// (authentication or report), byte 1 the HTTP status, the rest is the body. Every outcome must
// be one the sender knows, and a status outside 2xx is never a success nor a refusal.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/retry.h"
#include "molit/molit.h"
#include "net/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static constexpr long kStatuses[] = {200, 201, 204, 299, 300, 301, 400, 404, 500, 503, 100, 0};
  appmeter::HttpReply reply;
  reply.outcome =
      data[1] >= 0xF0 ? appmeter::HttpReply::Outcome::kFailed : appmeter::HttpReply::Outcome::kDone;
  reply.status = kStatuses[data[1] % (sizeof kStatuses / sizeof kStatuses[0])];
  // The body as the exchange leaves it: its bytes, then one zero byte.
  reply.size = size - 2;
  reply.body.reset(static_cast<char*>(std::malloc(reply.size + 1)));
  if (!reply.body) return 0;
  std::memcpy(reply.body.get(), data + 2, reply.size);
  reply.body.get()[reply.size] = '\0';
  const bool ok_status = reply.done() && reply.status >= 200 && reply.status <= 299;

  if (data[0] % 2 == 0) {
    appmeter::AuthOutcome o = appmeter::molit_auth_reply(reply);
    if (o == appmeter::AuthOutcome::kNoAttempt || o == appmeter::AuthOutcome::kOutdated) {
      std::abort();
    }
    if (!ok_status && o != appmeter::AuthOutcome::kFailed) std::abort();
  } else {
    appmeter::Delivery o = appmeter::molit_delivery(reply);
    if (!ok_status && (o == appmeter::Delivery::kDelivered || o == appmeter::Delivery::kRefused)) {
      std::abort();
    }
  }
  return 0;
}

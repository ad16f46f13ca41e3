// Dispatcher of the meter's messages.

#include <cstring>

#include "core/daemon.h"
#include "meter/meter_format.h"

namespace appmeter {

void dispatch_frame(Daemon& d, const uint8_t* frame, size_t size) {
  (void)size;
  // Acknowledgements are never answered.
  if (std::memcmp(frame + frame::kCodeOffset, frame::kAckCode, 2) == 0 ||
      std::memcmp(frame + frame::kCodeOffset, frame::kNakCode, 2) == 0) {
    return;
  }
  d.link.sendACKMETER(frame);
}

}  // namespace appmeter

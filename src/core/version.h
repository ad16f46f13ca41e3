// The daemon's version, printed in its start-up banner, sent in its User-Agent headers and
// written at the head of every trace file.
#pragma once

namespace appmeter {

inline constexpr char kVersion[] = "230718D";

}  // namespace appmeter

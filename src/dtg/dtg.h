// DTG upload: the upload channel and its settings file, DTG blocks and the uploader.
#pragma once

#include <stop_token>

namespace appmeter {

struct Daemon;

struct Dtg {};

// Start-up step: clears the identity record and the DTG row store, stamps the DTG header.
void init_dtg(Daemon& d);
// Loads the DTG channel from the settings file.
void ReadConfig(Daemon& d);
// One allocation request for the DTG upload address (blocking, up to 20 s).
void get_derpersion_message(Daemon& d);
// The DTG uploader thread.
void dtgTASK(Daemon& d, std::stop_token stop);

}  // namespace appmeter

// The daemon's configuration file: `key = value` lines read once at start-up, before anything runs.
#pragma once

#include <cstdint>
#include <string>

namespace appmeter {

// Every setting the daemon reads from its configuration file. Constant after start-up.
struct Config {
  // Base addresses, normalised to carry an explicit port ("http://host:port", no trailing slash).
  std::string app_server_base;
  std::string firmware_server_base;
  std::string drive_event_api_base;
  // "ftp://host:port/".
  std::string log_ftp_url;
  std::string log_ftp_user;
  std::string log_ftp_password;  // secret: never printed
  std::string authority_host;
  std::string authority_key;  // secret: never printed
  std::string appmeter_id;

  std::string serial_device = "/dev/ttyHSL6";
  std::string phone_number_file = "/var/tmp/phone_number";
  std::string settings_file = "/home/root/appmeter.ini";
  std::string temp_dir = "/var/tmp";
  std::string home_dir = "/home/root";
  std::string wget_program = "/data/app/wget";
  std::string unzip_program = "unzip";
  std::string curl_program = "curl";
  std::string reboot_program = "reboot";
  std::string ca_file;  // empty: the TLS library's default trust store
  std::string status_file = "/run/appmeterd/status";  // health for field engineers; no secret
  // The spool: what the meter was told was received, kept until delivered. An empty spool_dir
  // in the file gives the folder "spool" inside home_dir.
  std::string spool_dir = "/home/root/spool";
  uint32_t spool_max_kib = 8192;
  // The public key firmware releases are signed with (Ed25519 or ECDSA P-256, PEM): the path as
  // given, and the key's text as read at start-up. Empty: releases are taken unsigned.
  std::string firmware_public_key;
  std::string firmware_public_key_pem;
  // The field trace: capture runs while the folder holds the file "on". Not given in the file:
  // the folder "trace" inside home_dir; given empty: no capture at all.
  std::string trace_dir = "/home/root/trace";
  uint32_t trace_max_kib = 1024;  // the trace files' bound together
};

// The spool's bound, in KiB: room for the largest frame's records at the least.
inline constexpr uint32_t kMinSpoolKib = 64;
inline constexpr uint32_t kMaxSpoolKib = 1024 * 1024;
// The trace files' bound, in KiB.
inline constexpr uint32_t kMinTraceKib = 64;
inline constexpr uint32_t kMaxTraceKib = 1024 * 1024;

// Reads and checks the configuration file at `path`. On success fills `config` and returns true.
// On failure returns false and sets `error` to one line naming the file, the line and the key
// (never a value, so no secret can leak through it).
bool load_config(const std::string& path, Config& config, std::string& error);

}  // namespace appmeter

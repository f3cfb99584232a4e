#include "plugin_entry.h"

#include <ace/INET_Addr.h>
#include <ace/Init_ACE.h>
#include <ace/Log_Msg.h>
#include <ace/Proactor.h>

#include <cstdio>
#include <cstring>

#include "WJ_UDP_Handler.h"
#include "platform/platform.h"
#if defined(__linux__)
#include "linux_proactor.h"
#endif

namespace wj {
namespace {

constexpr const char* config_section = "HQDATABASE_EX";
constexpr std::int32_t default_sh_port = 10004;
constexpr std::int32_t default_sz_port = 10003;

// The configuration path always fits: the directory is shorter than the
// executable path buffer.
constexpr std::size_t config_path_size = platform::executable_path_size + sizeof "/zqtsvr.ini";

struct ReceiverConfig {
  std::int32_t sh_port = default_sh_port;
  std::int32_t sz_port = default_sz_port;
  std::int32_t receive_buffer = default_receive_buffer;
};

// Fills `dir` with the host executable's directory: its path cut at the last
// separator, or the whole path when it has none. Empty when the path is
// unknown or too long for its buffer.
void find_host_directory(char (&dir)[platform::executable_path_size]) {
  if (platform::executable_path(dir, sizeof dir) < 0) {
    dir[0] = '\0';
    ACE_ERROR((LM_ERROR, "%s\n",
               "host executable path unknown or too long: zqtsvr.ini not read, wjudp.log not "
               "written"));
    return;
  }
  if (char* last = std::strrchr(dir, platform::path_separator)) *last = '\0';
}

ReceiverConfig read_config(const char* host_dir) {
  ReceiverConfig config;
  if (host_dir[0] == '\0') return config;
  char path[config_path_size];
  std::snprintf(path, sizeof path, "%s%czqtsvr.ini", host_dir, platform::path_separator);
  config.sh_port =
      platform::read_profile_int(config_section, "WJ_UDP_PORT_SH", default_sh_port, path);
  config.sz_port =
      platform::read_profile_int(config_section, "WJ_UDP_PORT_SZ", default_sz_port, path);
  config.receive_buffer =
      platform::read_profile_int(config_section, "WJ_UDP_RCVBUF", default_receive_buffer, path);
  return config;
}

// Opens `receiver` on the port's low 16 bits of the any-interface address.
int open_market(WJ_UDP_Handler& receiver, std::int32_t port, std::int32_t receive_buffer) {
  const ACE_INET_Addr local(static_cast<u_short>(static_cast<std::uint32_t>(port) & 0xFFFFu),
                            static_cast<ACE_UINT32>(INADDR_ANY));
  return receiver.open_endpoint(local, receive_buffer);
}

}  // namespace

std::uintptr_t init_ext_hq(ExtHqCallback callback) {
  ACE::init();
  if (callback == nullptr) {
    // Nothing could ever be delivered: refuse rather than report a start.
    ACE_ERROR((LM_ERROR, "%s\n", "ZQT_InitExtHq: no callback given, receiver not started"));
    return platform::invalid_thread;
  }
  return platform::start_thread(&receiver_thread, reinterpret_cast<void*>(callback));
}

void receiver_thread(void* arg) {
  const auto callback = reinterpret_cast<ExtHqCallback>(arg);

#if defined(__linux__)
  // ACE's default POSIX proactor never completes our reads; see linux_proactor.h.
  install_linux_proactor();
#endif

  char host_dir[platform::executable_path_size];
  find_host_directory(host_dir);
  const ReceiverConfig config = read_config(host_dir);

  WJ_UDP_Handler sh(callback, host_dir, Market::sh);
  if (config.sh_port > 0 && open_market(sh, config.sh_port, config.receive_buffer) == -1) return;

  WJ_UDP_Handler sz(callback, host_dir, Market::sz);
  // Leaving here destroys the SZ receiver, then the SH one.
  if (config.sz_port > 0 && open_market(sz, config.sz_port, config.receive_buffer) == -1) return;

  for (;;) ACE_Proactor::instance()->handle_events();
}

}  // namespace wj

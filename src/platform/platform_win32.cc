// The Windows platform: the product's real implementation.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <sddl.h>
#include <aclapi.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <vector>

#include "platform/handles_win32.h"
#include "platform/command_line.h"
#include "platform/platform.h"
#include "platform/win32_text.h"

namespace tarn::platform {
namespace {

Result<std::string> computerName(COMPUTER_NAME_FORMAT format) {
  DWORD size = 0;
  GetComputerNameExW(format, nullptr, &size);
  std::wstring buf(size + 1, L'\0');
  if (!GetComputerNameExW(format, buf.data(), &size)) {
    return Fail(Win32Error("reading computer name", GetLastError()));
  }
  buf.resize(size);
  return Narrow(buf);
}

// Reads an HKLM value of the 64-bit view with the RRF type filter `flags`.
Result<std::vector<BYTE>> regValue(std::string_view key, std::string_view name, DWORD flags) {
  std::wstring wkey = Widen(key), wname = Widen(name);
  DWORD size = 0;
  LSTATUS st = RegGetValueW(HKEY_LOCAL_MACHINE, wkey.c_str(), wname.c_str(),
                            flags | RRF_SUBKEY_WOW6464KEY, nullptr, nullptr, &size);
  std::string what = "registry value " + std::string(key) + "\\" + std::string(name);
  if (st != ERROR_SUCCESS) {
    if (st == ERROR_FILE_NOT_FOUND || st == ERROR_UNSUPPORTED_TYPE) {
      return Fail(errc::kNotFound, what + ": not found");
    }
    return Fail(Win32Error(what, static_cast<DWORD>(st)));
  }
  std::vector<BYTE> data(size + 2);
  size = static_cast<DWORD>(data.size());
  st = RegGetValueW(HKEY_LOCAL_MACHINE, wkey.c_str(), wname.c_str(), flags | RRF_SUBKEY_WOW6464KEY,
                    nullptr, data.data(), &size);
  if (st != ERROR_SUCCESS) return Fail(Win32Error(what, static_cast<DWORD>(st)));
  data.resize(size);
  return data;
}

class Win32Platform final : public Platform {
 public:
  PathFlavor Flavor() const override { return PathFlavor::kWindows; }

  std::optional<std::string> Getenv(std::string_view name) override {
    std::wstring wname = Widen(name);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    std::wstring buf(n, L'\0');
    n = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
    buf.resize(n);
    return Narrow(buf);
  }

  std::string HomeDir() override {
    auto profile = Getenv("USERPROFILE");
    return profile ? *profile : std::string();
  }

  Result<std::string> HostName() override { return computerName(ComputerNameDnsHostname); }
  Result<std::string> DnsDomain() override { return computerName(ComputerNameDnsDomain); }

  bool IsElevated() override {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
    UniqueWinHandle token(raw);
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    if (!GetTokenInformation(token.Get(), TokenElevation, &elevation, sizeof elevation, &size)) {
      return false;
    }
    return elevation.TokenIsElevated != 0;
  }

  Status SetDacl(const std::string& path, std::string_view sddl) override {
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::wstring wsddl = Widen(sddl);
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wsddl.c_str(), SDDL_REVISION_1,
                                                              &sd, nullptr)) {
      return Fail(Win32Error("parsing security descriptor", GetLastError()));
    }
    UniqueLocal owner(sd);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) {
      return Fail(Win32Error("reading security descriptor", GetLastError()));
    }
    if (!present || dacl == nullptr) {
      return Fail(Win32Error("reading security descriptor", ERROR_OBJECT_NOT_FOUND));
    }
    std::wstring wpath = Widen(path);
    DWORD st = SetNamedSecurityInfoW(wpath.data(), SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, dacl, nullptr);
    if (st != ERROR_SUCCESS) return Fail(Win32Error("setting access list on " + path, st));
    return Ok();
  }

  Result<ToolOutput> RunTool(const ToolRun& run) override {
    if (run.argv.empty()) return Fail(errc::kInvalidArgument, "running tool: empty command");
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE rd = nullptr, wr = nullptr;
    if (!CreatePipe(&rd, &wr, &sa, 0)) return Fail(Win32Error("creating pipe", GetLastError()));
    UniqueWinHandle readEnd(rd), writeEnd(wr);
    SetHandleInformation(readEnd.Get(), HANDLE_FLAG_INHERIT, 0);
    UniqueWinHandle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                                    nullptr));

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul.Get();
    si.hStdOutput = writeEnd.Get();
    si.hStdError = nul.Get();
    PROCESS_INFORMATION pi{};
    std::wstring cmd = Widen(JoinWindowsArgs(run.argv));
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &si, &pi)) {
      return Fail(Win32Error("running " + run.argv[0], GetLastError()));
    }
    UniqueWinHandle process(pi.hProcess), thread(pi.hThread);
    writeEnd.Reset();
    nul.Reset();

    ToolOutput out;
    char buf[65536];
    DWORD n = 0;
    while (ReadFile(readEnd.Get(), buf, sizeof buf, &n, nullptr) && n > 0) {
      out.out.append(buf, n);
    }
    WaitForSingleObject(process.Get(), INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.Get(), &code);
    out.exit_code = static_cast<int>(code);
    return out;
  }

  Result<std::string> ReadRegistryString(std::string_view key, std::string_view name) override {
    auto data = regValue(key, name, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ);
    if (!data) return Fail(data.error());
    std::wstring_view w(reinterpret_cast<const wchar_t*>(data->data()),
                        data->size() / sizeof(wchar_t));
    while (!w.empty() && w.back() == L'\0') w.remove_suffix(1);
    return Narrow(w);
  }

  Result<uint32_t> ReadRegistryDword(std::string_view key, std::string_view name) override {
    auto data = regValue(key, name, RRF_RT_REG_DWORD);
    if (!data) return Fail(data.error());
    uint32_t v = 0;
    std::memcpy(&v, data->data(), std::min(sizeof v, data->size()));
    return v;
  }

  Result<uint64_t> ReadRegistryQword(std::string_view key, std::string_view name) override {
    auto data = regValue(key, name, RRF_RT_REG_QWORD);
    if (!data) return Fail(data.error());
    uint64_t v = 0;
    std::memcpy(&v, data->data(), std::min(sizeof v, data->size()));
    return v;
  }

  Result<std::vector<NetInterface>> Interfaces() override {
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buf;
    ULONG st = ERROR_BUFFER_OVERFLOW;
    for (int tries = 0; tries < 4 && st == ERROR_BUFFER_OVERFLOW; ++tries) {
      buf.resize(size);
      st = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    if (st != NO_ERROR) return Fail(Win32Error("listing interfaces", st));
    std::vector<NetInterface> out;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr;
         a = a->Next) {
      NetInterface ni;
      ni.name = a->FriendlyName != nullptr ? Narrow(a->FriendlyName) : std::string(a->AdapterName);
      ni.up = a->OperStatus == IfOperStatusUp;
      ni.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
      if (a->PhysicalAddressLength == 6) {
        char mac[18];
        std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", a->PhysicalAddress[0],
                      a->PhysicalAddress[1], a->PhysicalAddress[2], a->PhysicalAddress[3],
                      a->PhysicalAddress[4], a->PhysicalAddress[5]);
        ni.mac = mac;
      }
      for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
        wchar_t text[64];
        DWORD len = 64;
        if (WSAAddressToStringW(u->Address.lpSockaddr, u->Address.iSockaddrLength, nullptr, text,
                                &len) == 0) {
          std::string addr = Narrow(text);
          // Scope ids ("fe80::1%12") are local detail, not part of the address.
          if (auto pct = addr.find('%'); pct != std::string::npos) addr.resize(pct);
          ni.addresses.push_back(addr);
        }
      }
      out.push_back(std::move(ni));
    }
    return out;
  }

  std::string ExecutablePath() override {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
      DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0) return "";
      if (n < buf.size()) {
        buf.resize(n);
        return Narrow(buf);
      }
      buf.resize(buf.size() * 2);
    }
  }
};

}  // namespace

std::unique_ptr<Platform> MakeNativePlatform() {
  // Address-to-text conversion needs Winsock started; the agent keeps it for its lifetime.
  static const bool wsa = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)wsa;
  return std::make_unique<Win32Platform>();
}

}  // namespace tarn::platform

#include <shellapi.h>

namespace tarn::platform {
std::vector<std::string> ProcessArgs(int argc, char** argv) {
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wargv == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(Narrow(wargv[i]));
  LocalFree(wargv);
  return out;
}
}  // namespace tarn::platform

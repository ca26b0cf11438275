// launch.h - opens a web address in the user's default browser, as a
// click on a link does, without waiting for it and silently on failure:
// through the main thread's queue and NSWorkspace on macOS, xdg-open
// started from a short-lived child on Linux and other Unix systems, and
// the shell's "open" verb on Windows.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__APPLE__)
#include <dispatch/dispatch.h>
#include <objc/message.h>
#include <objc/runtime.h>
#elif defined(_WIN32)
// The three functions of Windows that the launch calls (SHELL32 and ole32),
// declared here: windows.h would bring macros that rename ordinary words
// of the files that include this one (small, near, far, ...).
extern "C" {
__declspec(dllimport) void *__stdcall ShellExecuteW(
    void *window, const wchar_t *verb, const wchar_t *file,
    const wchar_t *parameters, const wchar_t *folder, int show);
__declspec(dllimport) long __stdcall CoInitializeEx(void *reserved,
                                                    unsigned long mode);
__declspec(dllimport) void __stdcall CoUninitialize();
}
#elif defined(__unix__)
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tov::launch {

// Every function opens address, which must stay valid for the life of the
// module (macOS reads it later, on the main thread).
#if defined(__APPLE__)
// On the main thread: [[NSWorkspace sharedWorkspace] openURL:
// [NSURL URLWithString:address]], through the Objective-C runtime so
// that this file stays C++.
inline void openOnMainThread(void *context) {
  const char *const address = static_cast<const char *>(context);
  using Send = id (*)(id, SEL);
  using SendPointer = id (*)(id, SEL, const void *);
  using SendObject = BOOL (*)(id, SEL, id);
  id text = reinterpret_cast<SendPointer>(objc_msgSend)(
      reinterpret_cast<id>(objc_getClass("NSString")),
      sel_registerName("stringWithUTF8String:"), address);
  id url = reinterpret_cast<SendPointer>(objc_msgSend)(
      reinterpret_cast<id>(objc_getClass("NSURL")),
      sel_registerName("URLWithString:"), text);
  id workspace = reinterpret_cast<Send>(objc_msgSend)(
      reinterpret_cast<id>(objc_getClass("NSWorkspace")),
      sel_registerName("sharedWorkspace"));
  if (workspace && url)
    reinterpret_cast<SendObject>(objc_msgSend)(
        workspace, sel_registerName("openURL:"), url);
}

inline void openInBrowser(const char *address) {
  dispatch_async_f(dispatch_get_main_queue(), const_cast<char *>(address),
                   openOnMainThread);
}
#elif defined(__unix__)
// Whether path names a regular file, symbolic links followed. Through the
// system call where there is one: the C library's stat binds to a newer
// library version than the module may require (x86-64's kernel record is
// the library's struct stat).
inline bool regularFile(const char *path) {
  struct stat file;
#if defined(SYS_stat)
  if (syscall(SYS_stat, path, &file) != 0)
    return false;
#else
  if (stat(path, &file) != 0)
    return false;
#endif
  return S_ISREG(file.st_mode);
}

// Finds xdg-open on PATH before forking: after fork only async-signal-safe
// calls are allowed in a threaded host. Only absolute folders count: an
// empty or relative entry would mean the host's current folder, which may
// hold anything (a downloaded project, say). The match must be a regular
// file we may execute; folders, devices and plain files are passed over.
inline bool findOnPath(const char *program, std::string &found) {
  const char *path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    if (!folder.empty() && folder.front() == '/') {
      std::string candidate(folder);
      candidate += '/';
      candidate += program;
      if (regularFile(candidate.c_str()) &&
          access(candidate.c_str(), X_OK) == 0) {
        found = candidate;
        return true;
      }
    }
    if (colon == std::string_view::npos)
      return false;
    rest.remove_prefix(colon + 1);
  }
}

// In the launched child, before exec: the host's signal dispositions and
// mask are its own business. Handlers are reset by exec anyway, but ignored
// signals and the blocked mask would be inherited by the browser.
inline void restoreDefaultSignals() {
  struct sigaction standard;
  std::memset(&standard, 0, sizeof standard);
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal)
    sigaction(signal, &standard, nullptr);  // fails harmlessly on some
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Launches xdg-open with the address as its one argument, no shell in
// between. A short-lived middle process starts it and exits at once, so the
// browser is adopted by init and never becomes a zombie of the host; we
// wait only for the middle process. The browser runs in a session of its
// own, with default signal handling, so that the host's terminal and its
// signal set-up do not reach it. Failures are silent, as a click on a link
// that does nothing would be.
inline void openInBrowser(const char *address) {
  std::string program;
  if (!findOnPath("xdg-open", program))
    return;
  char *const argv[] = {const_cast<char *>("xdg-open"),
                        const_cast<char *>(address), nullptr};
#if defined(TOVREL_FUZZ_LAUNCH_RECORDER)
  // The fuzzing build presses the button thousands of times a second: it
  // checks what would be launched instead of forking (the launch itself
  // has tests of its own).
  const std::string_view name = "/xdg-open";
  if (program.front() != '/' || program.size() <= name.size() ||
      program.compare(program.size() - name.size(), name.size(), name) != 0 ||
      std::strcmp(argv[0], "xdg-open") != 0 ||
      std::strcmp(argv[1], address) != 0 || argv[2] != nullptr)
    std::abort();
  return;
#endif
  const long openMax = sysconf(_SC_OPEN_MAX);
  // No host signal handler may run in the children before they have reset
  // the handlers: block everything across the fork. On Linux sigprocmask
  // sets the calling thread's mask only, like pthread_sigmask, and needs no
  // newer C library than the rest of the module.
  sigset_t all, previous;
  sigfillset(&all);
  if (sigprocmask(SIG_SETMASK, &all, &previous) != 0)
    return;
  const pid_t middle = fork();
  if (middle == 0) {
    const pid_t launched = fork();
    if (launched == 0) {
      restoreDefaultSignals();
      setsid();
      // The browser must not keep the host's files and sockets open.
#if defined(SYS_close_range)
      if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
#endif
        for (long fd = 3; fd < openMax && fd < 65536; ++fd)
          close(static_cast<int>(fd));
      execve(program.c_str(), argv, environ);
      _exit(127);
    }
    _exit(0);
  }
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (middle < 0)
    return;
  while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
}
#elif defined(_WIN32)
// Asks the shell to open the address with the "open" verb, as a click on a
// link does: the address is the one argument, no command line is built, and
// the shell returns once it has handed the address to the browser. The
// shell may need COM on this thread; a host that set it up in another mode
// keeps it, and ours is taken down again. Failures are silent.
inline void openInBrowser(const char *address) {
  constexpr unsigned long apartmentThreaded = 0x2, noOle1Dde = 0x4;
  constexpr int showNormal = 1;
  std::wstring wide;
  for (const char *c = address; *c; ++c)
    wide += wchar_t(static_cast<unsigned char>(*c));  // plain ASCII
  const long com = CoInitializeEx(nullptr, apartmentThreaded | noOle1Dde);
  ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, showNormal);
  if (com >= 0)  // S_OK or S_FALSE: ours to take down
    CoUninitialize();
}
#else
inline void openInBrowser(const char *) {}
#endif

}  // namespace tov::launch

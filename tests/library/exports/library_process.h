// Runs calls of libztdll in a child process of their own, from private
// home, temporary and current folders (dir/cwd), so that each case starts
// the library afresh; the child's answer comes back as text.  The child
// ends as a host program ends, through exit() and with the library's own
// end, so what the library writes at unload is there when this returns.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include "tests/support/test_support.h"

namespace tessara::test {

// A Python host that does what the C client does with a job left open at
// exit (arguments: the library, then the C client's): the same modes, and
// "thread-" before one loads the library and prints in a threading.Thread.
inline const char* const kPythonOpenAtExitHost =
    "import ctypes, sys, threading\n"
    "target, mode = sys.argv[2].encode(), sys.argv[3]\n"
    "second = (sys.argv[4] if len(sys.argv) > 4 else sys.argv[2]).encode()\n"
    "def host(mode):\n"
    "    lib = ctypes.CDLL(sys.argv[1])\n"
    "    if mode == 'printer':\n"
    "        lib.zt_set_printer(target)\n"
    "    else:\n"
    "        lib.zt_set_output(target, len(target))\n"
    "    lib.zt_print_text(b'first', 5, 0)\n"
    "    if mode == 'switched':\n"
    "        lib.zt_set_output(second, len(second))\n"
    "    else:\n"
    "        lib.zt_flush()\n"
    "    lib.zt_print_text(b'again', 5, 0)\n"
    "if mode.startswith('thread-'):\n"
    "    t = threading.Thread(target=host, args=(mode[7:],))\n"
    "    t.start()\n"
    "    t.join()\n"
    "else:\n"
    "    host(mode)\n";

inline std::string in_library_process(const TempDir& dir, const std::function<std::string()>& body,
                                      const std::map<std::string, std::string>& env = {}) {
  for (const char* sub : {"home/.config/tessara", "tmp", "cwd"}) fs::create_directories(dir / sub);
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    const int null_in = open("/dev/null", O_RDONLY);
    dup2(null_in, STDIN_FILENO);
    setenv("HOME", (dir / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "home/.config").c_str(), 1);
    setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "PRINTER", "LPDEST"}) unsetenv(name);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    if (chdir((dir / "cwd").c_str()) != 0) _exit(120);
    // Registered before the library's own exit handlers, so it runs after
    // them: the test program's fixtures inherited from the parent (a print
    // server it owns, say) are not the child's to end.
    std::atexit([] { _exit(0); });
    const std::string answer = body();
    (void)!write(out[1], answer.data(), answer.size());
    close(out[1]);
    std::exit(0);
  }
  close(out[1]);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) answer.append(buf, size_t(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    answer += "\n[child ended with status " + std::to_string(status) + "]";
  return answer;
}

}  // namespace tessara::test

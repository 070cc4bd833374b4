// Serve.cpp - `dravik serve`.
// Checks the arguments, starts the server, tells where it is, waits for a signal.
#include "Serve.h"

#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "PanelServer.h"
#include "Sparkplug.h"

// POSIX leaves this declaration to the program; posix_spawnp below needs it to pass our
// environment on.
extern char** environ;

namespace Tool::Panel {

namespace {

// The exit status for arguments that are refused; 1 means that the server could not start.
constexpr int BadArguments = 2;

// The page --open hands to the browser: a file only this user may read (mode 0600, in a folder
// of mode 0700) that sends the browser on to the address with the access token. The address
// itself is not given to xdg-open, since every user of the machine sees a program's arguments
// (ps), and the browser's for as long as it runs. Removed when the server stops.
class TStartFile {
public:
  // Makes the folder, then the page in it. The object exists as soon as the folder does, so each
  // later error return also removes what was made.
  static Platform::TResult<std::unique_ptr<TStartFile>> Write(const std::string& url) {
    using Platform::TError;
    using Platform::TErrorKind;
    std::string base = "/tmp";
    // The first of the two that holds an absolute path wins; a relative one is passed over, as it
    // would depend on the working directory.
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"})
      if (const char* value = std::getenv(name); value != nullptr && value[0] == '/') {
        base = value;
        break;
      }
    // mkdtemp replaces the six X in place, so `folder` holds the real name afterwards.
    std::string folder = base + "/dravik-serve-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr)
      return TError::FromErrno(TErrorKind::Io, "a folder for the start page in " + base, errno);
    auto file = std::unique_ptr<TStartFile>(new TStartFile(folder));
    // The URL goes into both attributes unescaped, so it must hold no quote. The link serves a
    // browser that does not follow the refresh.
    const std::string page = "<!DOCTYPE html>\n<meta charset=\"utf-8\">\n<meta http-equiv=\"refresh\" content=\"0; url=" +
                             url + "\">\n<title>dravik serve</title>\n<a href=\"" + url + "\">the test panel</a>\n";
    // O_EXCL makes the open fail if anything already has this name, so the token is written only
    // to a file created here with mode 0600.
    const int fd = open(file->Path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return TError::FromErrno(TErrorKind::Io, file->Path(), errno);
    const ssize_t written = ::write(fd, page.data(), page.size());
    // Saved at once, because close may change errno.
    const int writeError = errno;
    // close comes first in the condition, so the descriptor is released whether or not the write
    // worked. A short write sets no errno and is reported as EIO, as is a failed close.
    if (close(fd) != 0 || written != static_cast<ssize_t>(page.size()))
      return TError::FromErrno(TErrorKind::Io, file->Path(), written < 0 ? writeError : EIO);
    return file;
  }
  ~TStartFile() {
    // The file goes first, since rmdir removes only an empty folder. Errors are ignored: after a
    // failed open there is no file to remove.
    unlink(Path().c_str());
    rmdir(FFolder.c_str());
  }
  // A copy would remove the folder while the other object still counts on it.
  TStartFile(const TStartFile&) = delete;
  TStartFile& operator=(const TStartFile&) = delete;
  std::string Path() const { return FFolder + "/open.html"; }

private:
  explicit TStartFile(std::string folder) : FFolder(std::move(folder)) {}
  std::string FFolder;
};

// The user's browser on `target`: xdg-open, found on PATH, with it as its one argument (no
// shell sees it). It gets the default signal mask and dispositions, not the server's, and no
// terminal of ours to talk on: when it finds no browser, one line of ours says so.
void OpenBrowser(const std::string& target) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  // A signal mask survives exec. Serve has blocked SIGINT, SIGTERM and SIGHUP by now, and without
  // this empty mask the browser would start with them blocked.
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Serve ignores SIGPIPE, and an ignored signal stays ignored across exec; handlers would be
  // reset by themselves.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // The mask and the defaults set above take effect only with these flags.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // argv wants writable char pointers, which a string of our own gives; `target` is cast, as the
  // call does not write to it.
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = -1;
  // The error number is the return value, not errno, hence strerror(error) below.
  const int error = posix_spawnp(&pid, program.c_str(), &files, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    std::fprintf(stderr, "dravik serve: --open: cannot start xdg-open: %s; open the address above yourself\n",
                 std::strerror(error));
    return;
  }
  // Reaped when it ends, which xdg-open does once it has handed the page on.
  std::thread([pid] {
    // The thread is detached and outlives OpenBrowser, so it holds a copy of the pid. Waiting here
    // keeps the child from staying a zombie without holding up Serve.
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    // waitpid without options returns only for a child that has ended, so one that did not exit
    // was killed by a signal.
    const std::string how = WIFEXITED(status) ? "exited with " + std::to_string(WEXITSTATUS(status))
                                              : "ended by signal " + std::to_string(WTERMSIG(status));
    std::fprintf(stderr, "dravik serve: --open: no browser was started (xdg-open %s); open the address above yourself\n",
                 how.c_str());
  }).detach();
}

}  // namespace

// The first source given wins: --token, then --token-file, then DRAVIK_SERVE_TOKEN. A token file
// that cannot be used is an error and does not fall through to the environment. An empty optional
// means that no token was given.
Platform::TResult<std::optional<std::string>> AccessToken(const TServeArguments& arguments) {
  using Platform::TError;
  using Platform::TErrorKind;
  if (arguments.Token) return arguments.Token;
  if (!arguments.TokenFile.empty()) {
    const std::string& path = arguments.TokenFile;
    struct stat info{};
    // stat follows symbolic links, so type and mode are those of the file the link leads to.
    if (stat(path.c_str(), &info) != 0) return TError::FromErrno(TErrorKind::NotFound, "--token-file " + path, errno);
    if (!S_ISREG(info.st_mode)) return TError(TErrorKind::Invalid, "--token-file " + path + ": not a file");
    // Any right for group or others is refused: 0640 & 077 is 040, while 0600 & 077 is 0.
    if ((info.st_mode & 077) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
      return TError(TErrorKind::Refused, "--token-file " + path + ": other users may read it (mode " + mode +
                                             "); chmod 600 " + path);
    }
    std::ifstream file(path);
    std::string line;
    // An empty file fails in getline. A first line that is there but empty passes and is returned
    // as an empty token, not as no token.
    if (!file || !std::getline(file, line) || line.size() > 4096)
      return TError(TErrorKind::Io, "--token-file " + path + ": no token on its first line");
    // getline drops only the newline, so a file with Windows line ends would otherwise leave "\r"
    // in the token.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return std::optional<std::string>(line);
  }
  // A variable set to nothing counts as not set.
  if (const char* token = std::getenv("DRAVIK_SERVE_TOKEN"); token != nullptr && token[0] != '\0')
    return std::optional<std::string>(token);
  return std::optional<std::string>();
}

// Runs until a stop signal arrives and returns the exit status. All arguments are checked before
// the environment, the signals or the server are touched, so a refusal leaves nothing to undo.
int Serve(const TServeArguments& arguments) {
  auto listen = ParseListenAddress(arguments.Listen);
  if (!listen) {
    std::fprintf(stderr, "dravik serve: %s\n", listen.Error().Describe().c_str());
    return BadArguments;
  }
  TServeOptions options;
  options.Listen = *listen;
  auto token = AccessToken(arguments);
  if (!token) {
    std::fprintf(stderr, "dravik serve: %s\n", token.Error().Describe().c_str());
    return BadArguments;
  }
  options.AccessToken = *token;
  // This needs both Listen and AccessToken filled in, because whether a token is required depends
  // on the address.
  if (const Platform::TStatus checked = CheckServeOptions(options); !checked) {
    std::fprintf(stderr, "dravik serve: %s\n", checked.Error().Describe().c_str());
    return BadArguments;
  }
  // The broker's URL alone chooses between the fleet and this machine's cards.
  if (!arguments.Broker.Url.empty()) {
    if (arguments.Simulate) {
      std::fprintf(stderr, "dravik serve: --simulate and --broker: the fleet's cards are the nodes' own\n");
      return BadArguments;
    }
    for (const auto& [option, value] :
         {std::pair{"--group", &arguments.Group}, std::pair{"--host-id", &arguments.HostId}}) {
      // Both are optional, and empty stands for not given.
      if (value->empty()) continue;
      if (const Platform::TStatus checked = Tool::Bridge::CheckIdentifier(option, *value); !checked) {
        std::fprintf(stderr, "dravik serve: %s\n", checked.Error().Message.c_str());
        return BadArguments;
      }
    }
    if (const Platform::TStatus checked = Tool::Bridge::CheckBrokerOptions(arguments.Broker); !checked) {
      std::fprintf(stderr, "dravik serve: %s\n", checked.Error().Message.c_str());
      return BadArguments;
    }
    TFleetOptions fleet;
    fleet.Host.Broker = arguments.Broker;
    fleet.Host.Group = arguments.Group;
    fleet.Host.HostId = arguments.HostId;
    fleet.AllowWrites = arguments.AllowWrites;
    options.Fleet = fleet;
    // The changes go out as they come, 50 times a second; a client may lag a second.
    options.EventPeriod = std::chrono::milliseconds(20);
    // Limit and period belong together: 50 events of 20 ms are the same 1 s of lag as the default
    // 20 of 50 ms.
    options.EventQueueLimit = 50;
  } else if (!arguments.Group.empty() || !arguments.HostId.empty() || arguments.AllowWrites ||
             !arguments.Broker.Username.empty() || !arguments.Broker.TlsCa.empty()) {
    // Refused rather than ignored, so that nobody believes a fleet option is at work on the local
    // panel.
    std::fprintf(stderr, "dravik serve: --group, --host-id, --allow-writes and the login and TLS options need --broker\n");
    return BadArguments;
  }
  // Done before Start brings up its threads, as setenv is not safe while another thread reads the
  // environment.
  if (arguments.Simulate) setenv("DRAVIK_SIMULATE", "1", 1);

  // The signals that stop the server are taken by sigwait below; every thread started from
  // here on has them blocked. A peer that goes away must not end the process.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  // Must come before Start, because a thread inherits the mask of its creator. A thread without it
  // could take the signal, whose default action ends the process without Stop().
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a closed connection then fails with EPIPE, an error the writer can handle.
  signal(SIGPIPE, SIG_IGN);

  auto server = TPanelServer::Start(options);
  if (!server) {
    std::fprintf(stderr, "dravik serve: %s\n", server.Error().Describe().c_str());
    return 1;
  }
  const std::string url = (*server)->Url();
  if (options.Fleet)
    std::printf("dravik serve: the fleet on the broker %s%s\n", arguments.Broker.Url.c_str(),
                arguments.AllowWrites ? ", writes allowed (DCMD)" : ", read only (no --allow-writes)");
  else
    std::printf("dravik serve: the driver: %s\n", (*server)->DriverRoute().c_str());
  if (options.Listen.Loopback) {
    std::printf("dravik serve: open %s (this machine only, and only with the access token in this address; "
                "Ctrl-C stops)\n",
                url.c_str());
  } else {
    std::printf("dravik serve: listening on %s, beyond loopback: every request needs the access token.\n"
                "dravik serve: open %s (from another machine, with this machine's address in it; Ctrl-C stops)\n",
                options.Listen.Authority((*server)->Port()).c_str(), url.c_str());
  }
  // Into a pipe or a file stdout is fully buffered; the address would stay unseen while sigwait
  // blocks.
  std::fflush(stdout);
  // Declared outside the if, so that the page stays on disk until Serve returns: the browser may
  // read it well after xdg-open was started.
  std::unique_ptr<TStartFile> startFile;
  if (arguments.Open) {
    auto written = TStartFile::Write(url);
    if (written) {
      startFile = std::move(*written);
      OpenBrowser(startFile->Path());
    } else {
      // Not fatal: the server is already running and its address printed.
      std::fprintf(stderr, "dravik serve: --open: %s; open the address above yourself\n",
                   written.Error().Describe().c_str());
    }
  }

  int signalNumber = 0;
  // sigwait returns 0 once it has taken a signal and an error number otherwise, in which case it
  // is called again.
  while (sigwait(&stopSignals, &signalNumber) != 0) {
  }
  (*server)->Stop();
  return 0;
}

// Only registers the command. Parsing happens later and fills the variables bound here, so they
// are static; `run` is captured by reference and must live until parsing is done.
void AddServeCommand(CLI::App& app, std::function<int()>& run) {
  static TServeArguments serveArguments;
  static std::string token;
  CLI::App* serve = app.add_subcommand(
      "serve", "a live test panel in the browser: every input shown, every output set by hand");
  serve->add_option("--listen", serveArguments.Listen, "HOST:PORT to listen on; beyond loopback --token is needed")
      ->capture_default_str();
  // Kept for two uses: --token-file excludes it, and the callback asks whether it was given.
  CLI::Option* tokenOption =
      serve->add_option("--token", token, "access token every request must carry (16 to 256 of A-Z a-z 0-9 - . _ ~)");
  serve->add_option("--token-file", serveArguments.TokenFile,
                    "the access token from the first line of FILE (mode 0600), not shown by ps; else DRAVIK_SERVE_TOKEN")
      ->excludes(tokenOption);
  serve->add_flag("--simulate", serveArguments.Simulate, "the simulated driver when no dravikd serves");
  serve->add_flag("--open", serveArguments.Open,
                  "start the browser on the panel (xdg-open, given a start page that only you may read)");
  serve->add_option("--broker", serveArguments.Broker.Url,
                    "the fleet of edge nodes (dravik bridge) on this MQTT broker: mqtt://HOST[:PORT] or mqtts://...");
  serve->add_option("--group", serveArguments.Group, "with --broker: only this Sparkplug group (default: every group)");
  serve->add_option("--host-id", serveArguments.HostId,
                    "with --broker: be the primary host ID (STATE on spBv1.0/STATE/ID, retained, its will offline)");
  serve->add_flag("--allow-writes", serveArguments.AllowWrites,
                  "with --broker: let the page set outputs, Active and counters by DCMD (the node needs its own)");
  serve->add_option("--username", serveArguments.Broker.Username, "with --broker: the user name to log in with");
  serve->add_option("--password-file", serveArguments.Broker.PasswordFile,
                    "with --broker: the FILE whose first line is the password (mode 600)");
  serve->add_option("--tls-ca", serveArguments.Broker.TlsCa, "with mqtts://: the CA certificates (PEM FILE)");
  serve->add_option("--tls-cert", serveArguments.Broker.TlsCert, "with mqtts://: the client's certificate (PEM FILE)");
  serve->add_option("--tls-key", serveArguments.Broker.TlsKey, "with mqtts://: the client's private key (PEM FILE)");
  serve->callback([&run, tokenOption] {
    // The count tells an empty --token from none at all, so an empty one reaches the checks
    // instead of falling back to the other sources.
    if (tokenOption->count() > 0) serveArguments.Token = token;
    // Serve is not called during parsing; the caller invokes `run` afterwards and gets the exit
    // status.
    run = [] { return Serve(serveArguments); };
  });
}

}  // namespace Tool::Panel

// The service controller: systemd units, or the data root's own controller with an install
// record, a pid file under flock and the program's output file.
#include "runtime/service_control.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/data_root.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/modes.h"
#include "platform/process.h"
#include "platform/shared_block.h"
#include "platform/unique_fd.h"
#include "quendal/directories.h"
#include "runtime/debug_log.h"
#include "runtime/shared_blocks.h"

namespace {

constexpr const char* kTag = "ServiceControl";
constexpr const char* kUnitDirectory = "/etc/systemd/system/";
// An output file past this size starts again at the next start, so it never grows unbounded.
constexpr uint64_t kOutputLimit = 1 << 20;
constexpr int kSystemctlTimeoutMs = 30000;

// What differs between the two services. The functions below take a kind and look the names up
// here, so a changed name reaches the unit, the files and the block alike.
struct ServiceFacts {
  const char* unit;          // unit name before the instance suffix
  const char* display_name;  // the unit's description
  const char* program;       // the program file in the installation directory
  const char* block_name;
  int block_size;
};

const ServiceFacts& Facts(ServiceKind kind) {
  static const ServiceFacts kGateway{"DaviziVOV", "Zorvat SMS/MMS Gateway", "Parlens",
                                     kGatewaySharedBlockName, kGatewaySharedBlockSize};
  static const ServiceFacts kRelay{"Tolvex", "Zorvat MMS Relay", "Tolvex", kRelaySharedBlockName,
                                   kRelaySharedBlockSize};
  return kind == ServiceKind::kGateway ? kGateway : kRelay;
}

// The directory and the file name are joined as they are, so the directory has to end in "/".
std::string ProgramPath(ServiceKind kind) {
  return GetRealProgramDirectory() + Facts(kind).program;
}

// The files of the local controller differ in the suffix alone: .PID, .SERVICE and .OUT. They
// carry the unit name with its instance, so two instances sharing a data root do not mix their
// records.
std::string DataRootPath(ServiceKind kind, const char* suffix) {
  return platform::DataRoot() + ServiceUnitName(kind) + suffix;
}

std::string UnitFilePath(ServiceKind kind) {
  return std::string(kUnitDirectory) + ServiceUnitName(kind) + ".service";
}

// systemctl with arguments; its exit code (-1 when it could not run or timed out).
int Systemctl(const std::vector<std::string>& args) {
  // Here -1 means that no exit code exists: systemctl was not found, did not run or took longer
  // than 30 seconds. A non-zero code is logged but left to the caller, since for a query such as
  // is-active it is an ordinary answer.
  std::vector<std::string> argv{platform::FindProgramOnPath("systemctl")};
  if (argv[0].empty()) return -1;
  argv.insert(argv.end(), args.begin(), args.end());
  int code = -1;
  if (!platform::RunProcess(argv, {}, kSystemctlTimeoutMs, &code)) return -1;
  if (code != 0) DebugLogF(kTag, "%s: exit %d", platform::ArgumentLine(argv).c_str(), code);
  return code;
}

// A value for a unit file line: quotes, backslashes, specifiers and variables would change what
// systemd reads, so such paths are refused rather than escaped.
bool UnitSafe(const std::string& value) {
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\' || c == '%' || c == '$') return false;
  // An empty value is refused too; a caller for which empty is valid has to add a character before
  // asking.
  return !value.empty();
}

// "/srv/data//" becomes "/srv/data", while "/" stays, because the loop stops at one character.
std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Doubles as the test for a running service: IsServiceRunning takes a successful open as proof of
// a live owner. The mapping belongs to the caller's block object and ends with it.
bool OpenBlock(ServiceKind kind, platform::SharedBlock& block) {
  const ServiceFacts& facts = Facts(kind);
  return block.Open(platform::SharedBlockName(facts.block_name),
                    static_cast<size_t>(facts.block_size));
}

// Without a block there is no one to tell, so nothing happens. The one index serves both kinds
// because the gateway and the relay both keep their stop request in byte 0.
void SetStopByte(ServiceKind kind) {
  platform::SharedBlock block;
  if (OpenBlock(kind, block)) block.data()[kSharedStopRequest] = 1;
}

// The pid file of the local controller: "pid start-time", locked while a start or a stop reads
// or writes it, so two controllers never both start the program.
struct PidRecord {
  // A pid of 0 stands for "no record" and is what an empty or unreadable file gives.
  pid_t pid = 0;
  uint64_t start_time = 0;
};

// The lock lasts as long as the returned descriptor, so callers keep it in a local until their
// work on the record is done. The file is created when missing, even for a reader. O_CLOEXEC
// matters: a started program that inherited the descriptor would hold the lock for its whole life.
platform::UniqueFd LockPidFile(ServiceKind kind, bool exclusive) {
  const std::string path = DataRootPath(kind, ".PID");
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, platform::kFileMode));
  if (!fd) {
    DebugLogF(kTag, "%s: %s", path.c_str(), std::strerror(errno));
    return fd;
  }
  // A lock that could not be taken closes the descriptor, so callers need to test just one thing:
  // an empty result means no access to the record.
  if (!platform::LockFile(fd.get(), exclusive, true)) fd.reset();
  return fd;
}

PidRecord ReadPidRecord(int fd) {
  // The buffer starts zeroed and one byte is held back from the read, so strtol and strtoull find
  // a terminator whatever the file holds.
  char text[64] = {};
  platform::ReadAtWithRetry(fd, text, sizeof text - 1, 0);  // an unreadable file: no record
  PidRecord record;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  // "4121 88213" gives pid 4121 and start time 88213, the second number being read from where the
  // first ended. Text without a leading number, or with a pid of 0 or less, leaves the record
  // empty.
  if (end != text && pid > 0) {
    record.pid = static_cast<pid_t>(pid);
    record.start_time = std::strtoull(end, nullptr, 10);
  }
  return record;
}

void WritePidRecord(int fd, const PidRecord& record) {
  const std::string text =
      std::to_string(record.pid) + " " + std::to_string(record.start_time) + "\n";
  // The old text is cut off first: writing "77 5" over "41210 88213" would otherwise leave old
  // digits behind the new record. The caller holds the exclusive lock meanwhile, so no reader
  // under the lock sees the empty file.
  if (::ftruncate(fd, 0) != 0 ||
      platform::WriteAtWithRetry(fd, text.data(), text.size(), 0).bytes != text.size())
    DebugLogF(kTag, "pid file not written: %s", std::strerror(errno));
  ::fdatasync(fd);
}

// The program the record names, when it still runs: the same start time (so not a later process
// that got the pid) and the service's program file name (so a forged record cannot make a stop
// signal anything else).
bool RecordStillRuns(ServiceKind kind, const PidRecord& record) {
  platform::ProcessIdentity identity;
  // The test for a positive pid also protects the kill in LocalStop, where 0 or a negative number
  // would signal a whole process group.
  if (record.pid <= 0 || !platform::GetProcessIdentity(record.pid, &identity)) return false;
  return identity.start_time == record.start_time &&
         platform::BaseNameOf(identity.executable) == Facts(kind).program;
}

// The exclusive lock is taken before the running test and held until the new record is written, so
// a stop or a wait that reads the record meanwhile blocks and then sees the new pid, not the
// previous one. Steps that fail before the spawn leave the old record untouched.
bool LocalStart(ServiceKind kind, int* error) {
  const std::string program = ProgramPath(kind);
  if (::access(program.c_str(), X_OK) != 0) {
    *error = ENOENT;
    DebugLogF(kTag, "%s: %s", program.c_str(), std::strerror(errno));
    return false;
  }
  GetProgramDataDirectory();  // made when missing, as the program itself would
  platform::UniqueFd lock = LockPidFile(kind, true);
  if (!lock) {
    *error = errno ? errno : EIO;
    return false;
  }
  if (IsServiceRunning(kind)) {
    *error = EALREADY;
    return false;
  }
  const std::string output = ServiceOutputPath(kind);
  // The limit is 1048576 bytes: a file of exactly that size is kept and appended to, one byte more
  // empties it. Below the limit the output of earlier runs stays in front of the new one.
  if (platform::StatPath(output).size > kOutputLimit) ::truncate(output.c_str(), 0);
  platform::UniqueFd out(
      ::open(output.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, platform::kFileMode));
  const std::string root = platform::DataRoot();
  platform::SpawnOptions options;
  options.stdout_fd = out.get();
  // The program receives the data root and instance this process uses, so both derive the same
  // file and block names. Without that, the controller would look for a block the program does not
  // own.
  options.environment = {"ZORVAT_HOME=" + WithoutTrailingSlash(root),
                         "ZORVAT_INSTANCE=" + platform::InstanceName()};
  options.working_dir = root;
  PidRecord record;
  if (!platform::SpawnDetachedProcess({program}, options, &record.pid, error)) {
    DebugLogF(kTag, "%s not started: %s", program.c_str(), std::strerror(*error));
    return false;
  }
  platform::ProcessIdentity identity;
  if (platform::GetProcessIdentity(record.pid, &identity)) record.start_time = identity.start_time;
  // Written while the lock is still held; from here on LocalStop and StartedProgramEnded can
  // recognise the process.
  WritePidRecord(lock.get(), record);
  DebugLogF(kTag, "%s started (pid %d)", program.c_str(), static_cast<int>(record.pid));
  return true;
}

// A shared lock is enough, as the record is just read, and it still waits for a start in progress
// to finish writing. The signal is sent without waiting for the process; WaitForServiceStopped
// does that.
void LocalStop(ServiceKind kind) {
  platform::UniqueFd lock = LockPidFile(kind, false);
  if (!lock) return;
  const PidRecord record = ReadPidRecord(lock.get());
  if (RecordStillRuns(kind, record)) ::kill(record.pid, SIGTERM);
}

// The program this controller started has ended (or none was started).
bool StartedProgramEnded(ServiceKind kind) {
  if (ServicesUseSystemd()) return false;
  platform::UniqueFd lock = LockPidFile(kind, false);
  return !lock || !RecordStillRuns(kind, ReadPidRecord(lock.get()));
}

// Paths and the instance are inserted verbatim, which is why WriteServiceUnit passes them through
// UnitSafe first. The instance line is left out when there is none. The wait limit of 120 seconds
// becomes TimeoutStopSec=120.
std::string UnitText(ServiceKind kind) {
  const ServiceFacts& facts = Facts(kind);
  const std::string root = WithoutTrailingSlash(platform::DataRoot());
  std::string text = "[Unit]\nDescription=" + std::string(facts.display_name) +
                     "\nAfter=network.target\n\n[Service]\nType=simple\n";
  text += "Environment=\"ZORVAT_HOME=" + root + "\"\n";
  if (!platform::InstanceName().empty())
    text += "Environment=\"ZORVAT_INSTANCE=" + platform::InstanceName() + "\"\n";
  text += "WorkingDirectory=" + root + "\nExecStart=\"" + ProgramPath(kind) + "\"\n";
  // The program stops on SIGTERM within the same limit the controller waits.
  text += "TimeoutStopSec=" + std::to_string(kServiceWaitLimit.count()) +
          "\nRestart=no\n\n[Install]\nWantedBy=multi-user.target\n";
  return text;
}

}  // namespace

std::string ServiceUnitName(ServiceKind kind) {
  const std::string instance = platform::InstanceName();
  return std::string(Facts(kind).unit) + (instance.empty() ? "" : "_" + instance);
}

bool ServicesUseSystemd() {
  const char* forced = std::getenv("ZORVAT_SERVICE_CONTROLLER");
  if (forced && std::strcmp(forced, "local") == 0) return false;
  // systemd's own test whether it runs the system.
  return platform::StatPath("/run/systemd/system/").is_dir &&
         !platform::FindProgramOnPath("systemctl").empty();
}

bool HaveServiceRights() {
  if (ServicesUseSystemd()) return ::geteuid() == 0;
  std::string dir = WithoutTrailingSlash(platform::DataRoot());
  // Climbs to the nearest existing directory: with "/srv/a/b" missing and "/srv" present, "/srv"
  // is tested, since the rest would be created there. The size test ends the climb at "/".
  while (!platform::StatPath(dir).exists && dir.size() > 1)
    dir = WithoutTrailingSlash(platform::DirectoryOf(dir));
  // AT_EACCESS asks for the effective user, whose rights file creation uses; plain access() would
  // judge the real user.
  return ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

bool IsServiceInstalled(ServiceKind kind) {
  if (ServicesUseSystemd()) return platform::StatPath(UnitFilePath(kind)).exists;
  return platform::StatPath(DataRootPath(kind, ".SERVICE")).exists;
}

bool IsServiceRunning(ServiceKind kind) {
  platform::SharedBlock block;
  // The block is tried first because it needs no child process, and the wait loops call this every
  // 50 ms. systemctl is asked when the block is absent, which covers a unit that is active but has
  // not created its block yet.
  if (OpenBlock(kind, block)) return true;
  return ServicesUseSystemd() && IsServiceInstalled(kind) &&
         Systemctl({"is-active", "--quiet", ServiceUnitName(kind)}) == 0;
}

bool WriteServiceUnit(ServiceKind kind, int* error) {
  // Callers may pass a null error; pointing it at a local spares the code below a test at each
  // assignment.
  int unused = 0;
  if (!error) error = &unused;
  if (ServicesUseSystemd()) {
    // The added "x" lets an empty instance name pass UnitSafe, since no instance is valid here,
    // while a forbidden character in the name is still caught.
    if (!UnitSafe(platform::DataRoot()) || !UnitSafe(ProgramPath(kind)) ||
        !UnitSafe(platform::InstanceName() + "x")) {
      *error = EINVAL;
      DebugLogF(kTag, "%s: a path holds characters a unit file cannot carry",
                ServiceUnitName(kind).c_str());
      return false;
    }
    platform::WholeFileOptions options;
    options.mode = 0644;
    if (!platform::WriteWholeFile(UnitFilePath(kind), UnitText(kind), options, error)) {
      DebugLogF(kTag, "%s: %s", UnitFilePath(kind).c_str(), std::strerror(*error));
      return false;
    }
    // systemd has to reread its unit files before enable, or it would act on the previous text of
    // a rewritten unit.
    Systemctl({"daemon-reload"});
    if (Systemctl({"enable", ServiceUnitName(kind)}) != 0) {
      *error = EIO;
      return false;
    }
    return true;
  }
  // The record says the service is installed and what it runs; a start always runs the program
  // beside the caller, never a path read back from the data root.
  const ServiceFacts& facts = Facts(kind);
  GetProgramDataDirectory();
  const std::string record = std::string("[Service]\nName=") + ServiceUnitName(kind) +
                             "\nDisplayName=" + facts.display_name +
                             "\nProgram=" + ProgramPath(kind) + "\nStartType=Auto\n";
  if (!platform::WriteWholeFile(DataRootPath(kind, ".SERVICE"), record, {}, error)) {
    DebugLogF(kTag, "%s: %s", DataRootPath(kind, ".SERVICE").c_str(), std::strerror(*error));
    return false;
  }
  return true;
}

bool DeleteServiceUnit(ServiceKind kind, int* error) {
  int unused = 0;
  if (!error) error = &unused;
  if (ServicesUseSystemd()) {
    // Disabling comes before the unlink because systemctl reads the [Install] section of the unit
    // file to find the links it has to remove. Its result is ignored, and a file that is already
    // gone counts as deleted, so the call can be repeated.
    Systemctl({"disable", ServiceUnitName(kind)});
    if (::unlink(UnitFilePath(kind).c_str()) != 0 && errno != ENOENT) {
      *error = errno;
      return false;
    }
    Systemctl({"daemon-reload"});
    return true;
  }
  const std::string record = DataRootPath(kind, ".SERVICE");
  if (::unlink(record.c_str()) != 0 && errno != ENOENT) {
    *error = errno;
    DebugLogF(kTag, "%s: %s", record.c_str(), std::strerror(errno));
    return false;
  }
  platform::SyncDirectory(platform::DataRoot());
  return true;
}

bool StartServiceProgram(ServiceKind kind, int* error) {
  int unused = 0;
  if (!error) error = &unused;
  *error = 0;
  if (!ServicesUseSystemd()) return LocalStart(kind, error);
  if (IsServiceRunning(kind)) {
    *error = EALREADY;
    return false;
  }
  // --no-block queues the job and returns, so success means accepted, not running;
  // WaitForServiceRunning finds out the rest.
  const int code = Systemctl({"start", "--no-block", ServiceUnitName(kind)});
  if (code != 0) *error = code < 0 ? ENOENT : code;
  return code == 0;
}

void RequestServiceStop(ServiceKind kind) {
  // The byte goes out first and reaches a program however it was started; the signal or systemctl
  // then covers one that has no block yet. Doing both is harmless to a service that is already
  // stopping.
  SetStopByte(kind);
  if (ServicesUseSystemd())
    Systemctl({"stop", "--no-block", ServiceUnitName(kind)});
  else
    LocalStop(kind);
}

// Keeps asking while it waits, so even called alone it requests a stop once a second has passed.
// The steady clock keeps a change of the system time from stretching or cutting the limit. With a
// limit of 0 the state is tested once.
bool WaitForServiceStopped(ServiceKind kind, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto next_byte = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (IsServiceRunning(kind)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // A service that missed the byte (it was starting) gets it again every second.
    if (now >= next_byte) {
      SetStopByte(kind);
      next_byte = now + std::chrono::seconds(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

bool WaitForServiceRunning(ServiceKind kind, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!IsServiceRunning(kind)) {
    if (std::chrono::steady_clock::now() >= deadline || StartedProgramEnded(kind)) {
      // One last look decides, because the service may have come up between the loop's test and
      // this one.
      return IsServiceRunning(kind);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

bool StopServiceAndWait(ServiceKind kind) {
  RequestServiceStop(kind);
  return WaitForServiceStopped(kind);
}

void WaitForWebListener(ServiceKind kind) {
  const int started = kind == ServiceKind::kGateway ? kSharedWebStarted : kRelayWebStarted;
  const int busy = kind == ServiceKind::kGateway ? kSharedWebPortBusy : kRelayWebPortBusy;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    platform::SharedBlock block;
    // The block is opened anew each round, so a service that ended meanwhile is noticed and the
    // wait stops. Nothing is reported: a busy port, an ended service and 30 seconds without news
    // look alike to the caller.
    if (!OpenBlock(kind, block)) return;
    // Another process writes these bytes, so volatile makes the code read them from memory.
    const volatile unsigned char* bytes = block.data();
    if (bytes[started] || bytes[busy]) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool StartServiceAndWait(ServiceKind kind, int* error) {
  int unused = 0;
  if (!error) error = &unused;
  // EALREADY goes on to the waits: a service that runs is the wanted state, whoever started it.
  if (!StartServiceProgram(kind, error) && *error != EALREADY) return false;
  if (!WaitForServiceRunning(kind)) return false;
  WaitForWebListener(kind);
  return true;
}

bool RestartServiceAndWait(ServiceKind kind, int* error) {
  // A service that is not running passes the stop at once, so a restart also starts a stopped one.
  StopServiceAndWait(kind);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  return StartServiceAndWait(kind, error);
}

bool RemoveServiceAndWait(ServiceKind kind, int* error) {
  if (!IsServiceInstalled(kind)) return true;
  // The stop comes before the delete because DeleteServiceUnit leaves the program running, and
  // systemctl needs the unit to stop it.
  StopServiceAndWait(kind);
  return DeleteServiceUnit(kind, error);
}

std::string ServiceOutputPath(ServiceKind kind) {
  return DataRootPath(kind, ".OUT");
}

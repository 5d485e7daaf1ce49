// The service's address for a library directory: one service a directory,
// for the current user only; a stale socket replaced, anything else left.
#include "local_endpoint.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <regex>

#include "service_client.h"
#include "service_server.h"
#include "service_test_backend.h"
#include "service_test_client.h"

#ifdef _WIN32
#include <aclapi.h>
#include <windows.h>
#else
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace plxctl::test {
namespace {

// gtest's current_test_info() is null while no test runs; dir_ may call this because gtest builds
// a fresh fixture once its test has become the current one.
std::string TestName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

// The fixture's directory and backend outlive the servers of the test bodies, which are locals and
// so destroyed before the fixture is.
class LocalEndpointTest : public ::testing::Test {
 protected:
  // Goes through a real connection rather than asking the server object. The backend's echo prints
  // each word, then a count on stderr, then exits, so one word makes three records: out "hi\n",
  // err, exit.
  bool Serves() {
    const Reply reply = Exchange(dir_.path(), ServiceProtocol::Request({"echo", "hi"}));
    return reply.records.size() == 3 && reply.records[0].text == "hi\n";
  }
  TestDirectory dir_{TestName()};
  TestBackend backend_;
};

TEST_F(LocalEndpointTest, NoServiceIsNoConnection) {
  // A null connection with an empty error means "no service here", the case in which plxctl runs
  // without one. A text in error is kept for a real refusal, as in PipeMadeByAnotherUserIsNotUsed.
  std::string error;
  EXPECT_FALSE(LocalEndpoint::Connect(dir_.path(), error));
  EXPECT_EQ(error, "");
}

TEST_F(LocalEndpointTest, SecondServiceOfADirectoryIsRefused) {
  ServiceServer first(backend_);
  ServiceServer second(backend_);
  std::string error;
  ASSERT_TRUE(first.Listen(dir_.path(), error)) << error;
  // Both servers live in this one process, so the exclusion has to hold between two objects and
  // not just between processes. A POSIX fcntl record lock, which belongs to the process, would let
  // the second one in.
  EXPECT_FALSE(second.Listen(dir_.path(), error));
  EXPECT_EQ(error, "a service already runs for " + dir_.path());
  EXPECT_TRUE(Serves()) << "the first serves on";
  first.Stop();
  // The same object that was refused listens now: a failed Listen must leave it fit for another
  // try, and Stop must have given up the directory by the time it returns.
  EXPECT_TRUE(second.Listen(dir_.path(), error)) << error;
  EXPECT_TRUE(Serves());
}

#ifndef _WIN32

// Adds 12 bytes to the directory, the number that DirectoryTooLongForASocket counts with.
std::string SocketPath(const std::string& directory) { return directory + "/plxctl.sock"; }

TEST_F(LocalEndpointTest, SocketIsTheUsersOnlyWhateverTheUmask) {
  // With a umask of 0 the system strips no permission bits, so the mode found below is what the
  // service itself asked for and not a gift of the user's settings.
  const mode_t was = umask(0);
  ServiceServer server(backend_);
  std::string error;
  const bool listening = server.Listen(dir_.path(), error);
  // Put back before the first ASSERT, which returns from the test on failure and would leave the
  // whole process with a umask of 0.
  umask(was);
  ASSERT_TRUE(listening) << error;
  struct stat seen {};
  ASSERT_EQ(lstat(SocketPath(dir_.path()).c_str(), &seen), 0);
  EXPECT_TRUE(S_ISSOCK(seen.st_mode));
  // The mask 07777 takes in the setuid, setgid and sticky bits too, so none of those may be set
  // either.
  EXPECT_EQ(seen.st_mode & 07777, 0600u);
}

// No Stop is called: the server's destructor at the end of the inner block must remove the socket
// by itself.
TEST_F(LocalEndpointTest, SocketGoesWithTheService) {
  {
    ServiceServer server(backend_);
    std::string error;
    ASSERT_TRUE(server.Listen(dir_.path(), error)) << error;
  }
  struct stat seen {};
  EXPECT_NE(lstat(SocketPath(dir_.path()).c_str(), &seen), 0);
}

// A socket that nobody listens on, as a service that died leaves it.
TEST_F(LocalEndpointTest, StaleSocketIsReplaced) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // copy() writes no NUL. The address was zeroed and the last byte is left out of the copy, so the
  // path is terminated all the same.
  SocketPath(dir_.path()).copy(address.sun_path, sizeof(address.sun_path) - 1);
  const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Closing a bound socket does not unlink its file, so the name stays in the directory with no
  // one behind it.
  close(stale);
  std::string error;
  EXPECT_FALSE(LocalEndpoint::Connect(dir_.path(), error)) << "a stale socket is no service";
  EXPECT_EQ(error, "");
  ServiceServer server(backend_);
  ASSERT_TRUE(server.Listen(dir_.path(), error)) << error;
  EXPECT_TRUE(Serves());
}

// A service killed without a chance to clean up: its socket stays, its
// lock goes with the process. While it lives, no second service.
TEST_F(LocalEndpointTest, KilledServiceIsReplaced) {
  // The child reports through this pipe whether it listens, so the parent tries its own Listen
  // only after the child's has succeeded or failed.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();  // the test has no other thread yet
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The bare endpoint is enough here: the child has to hold the address, not to serve anyone.
    LocalEndpoint endpoint;
    std::string error;
    const char listening = endpoint.Listen(dir_.path(), error) ? 1 : 0;
    // _exit skips the destructors and exit handlers that the child has copied from the parent,
    // among them those of the fixture and gtest.
    if (write(ready[1], &listening, 1) != 1) _exit(1);
    for (;;) pause();
  }
  // While the parent held a write end of its own, the read below would never see the end of the
  // pipe and would hang if the child died before writing.
  close(ready[1]);
  char listening = 0;
  const bool told = read(ready[0], &listening, 1) == 1;
  close(ready[0]);
  ServiceServer server(backend_);
  std::string error;
  // Tried while the child still lives; the result is only stored, so that no failed assertion can
  // return before the child is killed and reaped.
  const bool refused = !server.Listen(dir_.path(), error);
  kill(child, SIGKILL);
  // Waiting for the child's end, not just sending the signal, makes sure that its lock is gone
  // before the second Listen.
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(told && listening == 1);
  EXPECT_TRUE(refused);
  EXPECT_EQ(error, "a service already runs for " + dir_.path());
  struct stat seen {};
  // Shows that the Listen below really meets a leftover socket; without this the test could pass
  // with nothing to replace.
  ASSERT_EQ(lstat(SocketPath(dir_.path()).c_str(), &seen), 0) << "the killed one's socket stays";
  ASSERT_TRUE(server.Listen(dir_.path(), error)) << error;
  EXPECT_TRUE(Serves());
}

// The service's process killed while a client's watch runs: the client
// says so and fails, instead of waiting for ever or passing.
TEST_F(LocalEndpointTest, ServiceKilledMidCommand) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();  // the test has no other thread yet
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A whole server this time, since a client is to be in the middle of a command when the
    // process dies.
    ServiceServer server(backend_);
    std::string error;
    const char listening = server.Listen(dir_.path(), error) ? 1 : 0;
    if (write(ready[1], &listening, 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char listening = 0;
  const bool told = read(ready[0], &listening, 1) == 1;
  close(ready[0]);
  if (!told || listening != 1) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    FAIL() << "the child's service did not listen";
  }
  RecordingOutput output;
  std::future<int> watch = std::async(std::launch::async, [&] {
    ServiceClient client;
    std::string error;
    // The -1 tells a client that never connected from one whose command failed with 1.
    return client.Connect(dir_.path(), error) ? client.Run({"watch"}, output) : -1;
  });
  // The watch runs on the child's copy of backend_, so waiting on the parent's would show nothing.
  // The client's first output is the sign that the command is under way; past the deadline the
  // test goes on and the checks below fail.
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (output.out().empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(output.out(), "watching\n");
  // get() also waits for the client to finish, so its stderr is complete when it is compared next.
  EXPECT_EQ(watch.get(), 1);
  EXPECT_EQ(output.err(),
            "plxctl: the service for " + dir_.path() + " ended before the command finished\n");
}

// The inner block closes the file, so its text is on disk before Listen meets it. Both the refusal
// and the unchanged content matter: replacing a stale socket must not become deleting a user's
// file.
TEST_F(LocalEndpointTest, SomethingElseOfTheSocketsNameIsLeftAlone) {
  {
    std::ofstream file(SocketPath(dir_.path()));
    file << "notes";
  }
  ServiceServer server(backend_);
  std::string error;
  EXPECT_FALSE(server.Listen(dir_.path(), error));
  EXPECT_NE(error.find("it is not a socket"), std::string::npos) << error;
  std::ifstream file(SocketPath(dir_.path()));
  std::string kept;
  file >> kept;
  EXPECT_EQ(kept, "notes");
}

// sun_path holds 107 bytes and a NUL: a longer path would be cut short and
// name another file.
TEST_F(LocalEndpointTest, DirectoryTooLongForASocket) {
  const std::string base = dir_.path() + "/";
  // With a base of 40 bytes this adds 55, and 40 + 55 + 12 for the socket's name is 107. The base
  // may have at most 95 bytes; beyond that the unsigned subtraction wraps round.
  std::string longest = base + std::string(107 - base.size() - 12, 'd');
  ASSERT_EQ(SocketPath(longest).size(), 107u);
  std::string tooLong = longest + "e";
  std::filesystem::create_directories(longest);
  std::filesystem::create_directories(tooLong);
  std::string address;
  std::string error;
  EXPECT_TRUE(LocalEndpoint::Address(longest, address, error)) << error;
  EXPECT_EQ(address, SocketPath(longest));
  ServiceServer server(backend_);
  EXPECT_FALSE(server.Listen(tooLong, error));
  EXPECT_NE(error.find("too long for a local socket (108 bytes, at most 107)"), std::string::npos)
      << error;
  // error still holds Listen's message here, so the check after this also asks that Connect clear
  // it.
  EXPECT_FALSE(LocalEndpoint::Connect(tooLong, error));
  EXPECT_EQ(error, "") << "no service can run there: plxctl runs without one";
  ServiceServer fits(backend_);
  // Address only works out the name; this shows that a path of the full 107 bytes can be bound as
  // well.
  EXPECT_TRUE(fits.Listen(longest, error)) << error;
}

#else

// The second spelling differs in case, in its separators and by a trailing slash, yet must give
// the same pipe, or one directory could get two services. The pattern stands for \\.\pipe\plxctl-
// and 16 hex digits.
TEST(LocalEndpointNameTest, PipeNameFoldsCaseAndSeparators) {
  std::string one;
  std::string same;
  std::string other;
  std::string error;
  ASSERT_TRUE(LocalEndpoint::Address("C:\\Stations\\One", one, error));
  ASSERT_TRUE(LocalEndpoint::Address("c:/stations/ONE/", same, error));
  ASSERT_TRUE(LocalEndpoint::Address("C:\\Stations\\Two", other, error));
  EXPECT_TRUE(std::regex_match(one, std::regex(R"(\\\\\.\\pipe\\plxctl-[0-9a-f]{16})"))) << one;
  EXPECT_EQ(one, same);
  EXPECT_NE(one, other);
}

// The pipe's DACL: the user alone, and no one else (no Everyone).
TEST_F(LocalEndpointTest, PipeIsTheUsersOnly) {
  ServiceServer server(backend_);
  std::string error;
  ASSERT_TRUE(server.Listen(dir_.path(), error)) << error;
  std::string name;
  LocalEndpoint::Address(dir_.path(), name, error);
  // READ_CONTROL is the right that lets GetSecurityInfo read the DACL through this handle.
  const HANDLE pipe =
      CreateFileA(name.c_str(), READ_CONTROL | GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // dacl points into the memory of descriptor, so descriptor is freed only after the last look at
  // the entry.
  const DWORD read = GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, &dacl, nullptr, &descriptor);
  CloseHandle(pipe);
  ASSERT_EQ(read, static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr) << "a NULL DACL lets everyone in";
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  // Holds a TOKEN_USER with the SID behind it: at most 16 + 68 bytes in a 64-bit build. The Sid
  // pointer leads into this buffer, so it outlives the token's handle.
  unsigned char user[256];
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof(user), &size));
  CloseHandle(token);
  const PSID self = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;
  ASSERT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &ace));
  const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  // SidStart is the first word of a SID stored inside the entry, so its address is the SID's.
  EXPECT_TRUE(EqualSid(const_cast<DWORD*>(&allowed->SidStart), self));
  LocalFree(descriptor);
}

// A pipe of the service's name made first by another user (here: owned by
// the local system) gets no client's commands.
TEST_F(LocalEndpointTest, PipeMadeByAnotherUserIsNotUsed) {
  std::string name, error;
  LocalEndpoint::Address(dir_.path(), name, error);
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID system = nullptr;
  ASSERT_TRUE(
      AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system));
  SECURITY_DESCRIPTOR descriptor;
  ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
  // A NULL DACL admits everyone, so the client can open the pipe and only its owner is left as a
  // reason to refuse it.
  ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE));
  // The descriptor keeps the pointer, not a copy, so system must not be freed before the pipe is
  // made.
  ASSERT_TRUE(SetSecurityDescriptorOwner(&descriptor, system, FALSE));
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), &descriptor, FALSE};
  const HANDLE squatter = CreateNamedPipeA(
      name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, &attributes);
  // Windows lets a process name a foreign owner only with a special privilege, so an ordinary
  // account ends here with a skip.
  if (squatter == INVALID_HANDLE_VALUE) {
    FreeSid(system);
    GTEST_SKIP() << "this system does not let a test make a pipe owned by another ("
                 << GetLastError() << ")";
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR made = nullptr;
  // The owner is read back from the pipe itself: if it were the test's own user, Connect would
  // have no reason to refuse and the test would prove nothing.
  const DWORD read = GetSecurityInfo(squatter, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                     nullptr, nullptr, nullptr, &made);
  const bool ownedByOther = read == ERROR_SUCCESS && owner != nullptr && EqualSid(owner, system);
  LocalFree(made);
  FreeSid(system);
  if (!ownedByOther) {
    CloseHandle(squatter);
    GTEST_SKIP() << "this system gave the pipe its maker's owner";
  }
  EXPECT_FALSE(LocalEndpoint::Connect(dir_.path(), error));
  EXPECT_NE(error.find("made by another user"), std::string::npos) << error;
  CloseHandle(squatter);
}

#endif

}  // namespace
}  // namespace plxctl::test

// POSIX shared memory held under flock by its owner.
#include "platform/shared_block.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/data_root.h"
#include "platform/file_lock.h"
#include "platform/modes.h"

namespace platform {

std::string SharedBlockName(const std::string& base) {
  std::string name = "/" + base;
  std::string instance = InstanceName();
  if (!instance.empty()) name += "_" + instance;
  return name;
}

SharedBlock::SharedBlock(SharedBlock&& other) noexcept { *this = std::move(other); }

SharedBlock& SharedBlock::operator=(SharedBlock&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::move(other.fd_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    owner_ = std::exchange(other.owner_, false);
    shm_name_ = std::move(other.shm_name_);
  }
  return *this;
}

SharedBlock::~SharedBlock() { Close(); }

namespace {
// True when both descriptors are open on the same file.
bool SameFile(int a, int b) {
  struct stat sa, sb;
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}
}  // namespace

SharedBlock::CreateResult SharedBlock::Create(const std::string& name, size_t size, int* error) {
  Close();
  // A closing owner may remove the name between our open and our lock; we then hold an orphan
  // and start over on the name's new file.
  for (int attempt = 0; attempt < 3; ++attempt) {
    UniqueFd fd(::shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kSharedMemoryMode));
    if (!fd) {
      if (error) *error = errno;
      return CreateResult::kError;
    }
    if (!LockFile(fd.get(), /*exclusive=*/true, /*blocking=*/false)) {
      if (errno == EWOULDBLOCK) return CreateResult::kAlreadyActive;
      if (error) *error = errno;
      return CreateResult::kError;
    }
    // The lock is ours: any earlier owner is gone, so the block is reclaimed. The mapping gets
    // an open file of its own: a mapping keeps its open file until the address space is torn
    // down, which the kernel may finish only after a killed owner has been reaped, and the lock
    // must end with the process.
    UniqueFd map_fd(::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0));
    if (!map_fd && errno != ENOENT) {
      if (error) *error = errno;
      return CreateResult::kError;
    }
    if (!map_fd || !SameFile(fd.get(), map_fd.get())) continue;
    if (::ftruncate(map_fd.get(), static_cast<off_t>(size)) != 0) {
      if (error) *error = errno;
      return CreateResult::kError;
    }
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, map_fd.get(), 0);
    if (p == MAP_FAILED) {
      if (error) *error = errno;
      return CreateResult::kError;
    }
    std::memset(p, 0, size);
    fd_ = std::move(fd);
    data_ = static_cast<uint8_t*>(p);
    size_ = size;
    owner_ = true;
    shm_name_ = name;
    return CreateResult::kCreated;
  }
  if (error) *error = EAGAIN;
  return CreateResult::kError;
}

bool SharedBlock::Open(const std::string& name, size_t size) {
  Close();
  UniqueFd fd(::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0));
  if (!fd) return false;
  // A block nobody holds locked belongs to a process that has ended.
  if (LockFile(fd.get(), /*exclusive=*/true, /*blocking=*/false)) {
    UnlockFile(fd.get());
    return false;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || static_cast<size_t>(st.st_size) < size) return false;
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (p == MAP_FAILED) return false;
  // Keep no descriptor: our flock must never look like an owner's.
  data_ = static_cast<uint8_t*>(p);
  size_ = size;
  owner_ = false;
  return true;
}

void SharedBlock::Close() {
  if (data_) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
  if (owner_ && !shm_name_.empty()) ::shm_unlink(shm_name_.c_str());
  owner_ = false;
  shm_name_.clear();
  fd_.reset();
}

}  // namespace platform

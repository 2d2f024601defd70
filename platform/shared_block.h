// Named shared-memory blocks that exist only while their owner process lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/unique_fd.h"

namespace platform {

// A POSIX shared-memory block held under an exclusive flock by its owner. A block whose owner
// died is reclaimed by the next owner, as it would vanish with its process.
class SharedBlock {
 public:
  enum class CreateResult { kCreated, kAlreadyActive, kError };

  SharedBlock() = default;
  SharedBlock(const SharedBlock&) = delete;
  SharedBlock& operator=(const SharedBlock&) = delete;
  SharedBlock(SharedBlock&& other) noexcept;
  SharedBlock& operator=(SharedBlock&& other) noexcept;
  ~SharedBlock();

  // Creates and zeroes the block as its owner. kAlreadyActive when a live process owns it.
  // errno in *error for kError.
  CreateResult Create(const std::string& name, size_t size, int* error = nullptr);
  // Maps the block of a live owner (read-write). False when no live process owns it.
  bool Open(const std::string& name, size_t size);
  // Unmaps; the owner also removes the name.
  void Close();

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool valid() const { return data_ != nullptr; }

 private:
  UniqueFd fd_;  // the owner's locked descriptor; the mapping has its own
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool owner_ = false;
  std::string shm_name_;
};

// The shared-memory name of a block: "/" + base + instance suffix ("_" + ZORVAT_INSTANCE).
std::string SharedBlockName(const std::string& base);

}  // namespace platform

// libTolvexDLL.so as another program loads it: the index-file calls are exported and work.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "relay/core/index_file.h"
#include "support/test_support.h"

namespace {

// Writes a record through the library's exported calls, reads it with the copy linked into the
// test, then with the library again, so both copies must agree on the handle layout and the file
// format.
TEST(TolvexDllIndexFiles, ExportedCallsStoreAndFind) {
  // RTLD_NOW makes an unresolved symbol fail here and not at a later call.
  void* lib = dlopen((testing_support::TestBinDir() + "/libTolvexDLL.so").c_str(),
                     RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto create = reinterpret_cast<decltype(&IndexFileCreate)>(dlsym(lib, "IndexFileCreate"));
  auto open = reinterpret_cast<decltype(&IndexFileOpen)>(dlsym(lib, "IndexFileOpen"));
  auto insert =
      reinterpret_cast<decltype(&IndexFileInsertRecord)>(dlsym(lib, "IndexFileInsertRecord"));
  auto find = reinterpret_cast<decltype(&IndexFileFindRecord)>(dlsym(lib, "IndexFileFindRecord"));
  auto close = reinterpret_cast<decltype(&IndexFileClose)>(dlsym(lib, "IndexFileClose"));
  ASSERT_TRUE(create && open && insert && find && close);
  testing_support::TempDir dir;
  const std::string base = dir / "EMNAME";
  IndexFileHandle h{};
  ASSERT_TRUE(create(base.c_str(), 512, 255, &h));
  // The key stands at the start of the 512-byte record and the name at offset 256; the zero fill
  // ends both texts.
  std::string record(512, '\0');
  record.replace(0, 7, "a@b.org");
  record.replace(256, 3, "Ann");
  EXPECT_TRUE(insert(&h, record.data()));
  close(&h);
  // The relay's own copy of the calls reads what the library wrote.
  ASSERT_TRUE(IndexFileOpen(base.c_str(), &h, INDEX_FILE_READ));
  // Filled with x, so the name at 256 can only come from the record that was read.
  std::string out(512, 'x');
  ASSERT_TRUE(IndexFileFindRecord(&h, "a@b.org", out.data()));
  IndexFileClose(&h);
  EXPECT_EQ(std::string(out.c_str() + 256), "Ann");
  ASSERT_TRUE(open(base.c_str(), &h, INDEX_FILE_READ));
  EXPECT_TRUE(find(&h, "a@b.org", out.data()));
  EXPECT_FALSE(find(&h, "c@d.org", out.data()));
  close(&h);
  dlclose(lib);
}

}  // namespace

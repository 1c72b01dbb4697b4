#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/file_reader.hpp"

namespace ozra {
namespace {

// Kernel files report a size of 0 and still have content: the bound must hold
// by what is read, not by what the metadata says.
TEST(BoundedFileReader, TheLimitHoldsWhateverTheSizeSays) {
    const std::filesystem::path status = "/proc/self/status";
    ASSERT_EQ(std::filesystem::file_size(status), 0u);
    auto whole = read_bounded_file(status, 1 << 20);
    ASSERT_TRUE(whole);
    ASSERT_TRUE(whole->has_value());
    EXPECT_TRUE((*whole)->starts_with("Name:"));

    auto cut = read_bounded_file(status, 10);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind, FileReadError::Kind::too_large);
    EXPECT_EQ(cut.error().cause.chain(), "exceeds 10 bytes");

    auto none = read_bounded_file("/nonexistent/file", 10);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    auto device = read_bounded_file("/dev/zero", 10);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().kind, FileReadError::Kind::not_regular);
    EXPECT_EQ(regular_file_exists("/dev/null").error().kind, FileReadError::Kind::not_regular);
    EXPECT_FALSE(regular_file_exists("/nonexistent/file").value());
    EXPECT_TRUE(regular_file_exists("/proc/self/status").value());
}

}  // namespace
}  // namespace ozra

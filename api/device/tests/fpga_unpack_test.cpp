// FPGA image unpacking: both resources the build packs come back byte-exact (size, family and
// CRC as the simulated receivers check them), and every damaged image is refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "device/fpga_unpack.h"
#include "sim_fpga_image.h"

namespace {

std::vector<uint8_t> ReadFile(const std::string& name)
{
    // Resources come from the build's FPGA directory; a file that will not open gives an empty
    // vector, which the callers' size assertions then report as a failure.
    std::string path = std::string(VORLIK_FPGA_DIR) + "/" + name;
    std::vector<uint8_t> bytes;
    FILE* file = fopen(path.c_str(), "rb");
    if (!file)
        return bytes;
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    fclose(file);
    return bytes;
}

// The resource layout: u64 time stamp, then the stream the library unpacks.
uint32_t UnpackResource(const std::vector<uint8_t>& resource, std::vector<uint8_t>* out)
{
    uint8_t* image = nullptr;
    size_t size = 0;
    // The first 8 bytes are the time stamp, so the library sees only the stream after it.
    uint32_t error = fpga_image::unpack(resource.data() + 8, resource.size() - 8, &image, &size);
    if (error == 0) {
        out->assign(image, image + size);
        fpga_image::release(image);
    } else {
        // A failed unpack must hand back no buffer, so there is nothing to release.
        EXPECT_EQ(image, nullptr);
    }
    return error;
}

TEST(FpgaUnpack, EachResourceUnpacksToItsDeclaredSizeAndChecksum)
{
    struct {
        const char* file;
        uint8_t family, other;
    } cases[] = {{"fpga_usb.bin", simfpga::kFamilyUsb, simfpga::kFamilyPcie},
                 {"fpga_pcie.bin", simfpga::kFamilyPcie, simfpga::kFamilyUsb}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<uint8_t> resource = ReadFile(c.file), image;
        // More than 21 bytes, the 8-byte time stamp plus the 13-byte stream header, so that
        // compressed data follows.
        ASSERT_GT(resource.size(), 21u);
        // The properties byte is (pb * 5 + lp) * 9 + lc, so (2 * 5 + 0) * 9 + 3 = 93 = 0x5D.
        EXPECT_EQ(resource[8], 0x5D) << "lc 3, lp 0, pb 2";
        EXPECT_EQ(simfpga::ReadU32(&resource[9]), 4u << 20) << "4 MiB dictionary";
        ASSERT_EQ(UnpackResource(resource, &image), 0u);
        EXPECT_EQ(image.size(), simfpga::kImageSize);
        EXPECT_TRUE(simfpga::Accepts(image.data(), image.size(), c.family));
        EXPECT_FALSE(simfpga::Accepts(image.data(), image.size(), c.other)) << "family checked";
        // Flipping the low bit of a middle byte keeps the size and family, so only the checksum
        // can reject it.
        image[image.size() / 2] ^= 1;
        EXPECT_FALSE(simfpga::Accepts(image.data(), image.size(), c.family)) << "one flipped bit is caught";
    }
}

TEST(FpgaUnpack, DamagedImagesAreInvalidData)
{
    const char* files[] = {"fpga_bad_truncated.bin", "fpga_bad_oversize.bin", "fpga_bad_unknown_size.bin",
                           "fpga_bad_short_data.bin"};
    for (const char* file : files) {
        SCOPED_TRACE(file);
        std::vector<uint8_t> resource = ReadFile(file), image;
        ASSERT_GT(resource.size(), 21u);
        EXPECT_EQ(UnpackResource(resource, &image), fpga_image::error_invalid_data);
    }
    // A header alone, a header cut short, and a properties byte outside the format.
    std::vector<uint8_t> good = ReadFile("fpga_usb.bin"), image;
    // The first 21 bytes are the time stamp and a full header with no data after them; the 20-byte
    // cut below ends inside the header.
    std::vector<uint8_t> header(good.begin(), good.begin() + 21);
    EXPECT_EQ(UnpackResource(header, &image), fpga_image::error_invalid_data);
    std::vector<uint8_t> cut(good.begin(), good.begin() + 20);
    EXPECT_EQ(UnpackResource(cut, &image), fpga_image::error_invalid_data);
    std::vector<uint8_t> props = good;
    // The largest valid value is (4 * 5 + 4) * 9 + 8 = 224, so 225 is the first invalid one.
    props[8] = 225;  // (pb * 5 + lp) * 9 + lc beyond 224
    EXPECT_EQ(UnpackResource(props, &image), fpga_image::error_invalid_data);
}

}  // namespace

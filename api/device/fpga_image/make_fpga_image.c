/* Build-time tool: makes the two FPGA image resources the receiver library carries (USB and
 * PCI Express) and the damaged packed images its tests use. No real bitstream exists outside
 * the hardware, so each image is a stand-in of the exact declared size that the simulated
 * receivers check as hardware would: a header (magic "VFPG", family byte, total length),
 * varied content (runs, noise, structured stretches and long-distance repeats, so a wrong
 * dictionary or a wrong match shows) and a CRC-32 trailer.
 *
 * Resource layout: u64 time stamp, then an LZMA-alone stream (5 property bytes, u64 unpacked
 * size, compressed data).
 *
 * Usage: make_fpga_image <output directory> */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "LzmaEnc.h"

#define IMAGE_SIZE 2632660u
#define FAMILY_USB 1
#define FAMILY_PCIE 2
#define TIME_STAMP 1767225600ull /* 2026-01-01 00:00:00 UTC: fixed, so builds repeat */

static void *SzAlloc(void *p, size_t size) { (void)p; return malloc(size); }
static void SzFree(void *p, void *address) { (void)p; free(address); }
static ISzAlloc g_alloc = {SzAlloc, SzFree};

static uint64_t g_random;
static uint32_t Next(void)
{
    g_random ^= g_random << 13;
    g_random ^= g_random >> 7;
    g_random ^= g_random << 17;
    return (uint32_t)(g_random >> 16);
}

static uint32_t Crc32(const uint8_t *data, size_t length)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

static void Put32(uint8_t *p, uint32_t x)
{
    for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(x >> (8 * i));
}

static void Put64(uint8_t *p, uint64_t x)
{
    for (int i = 0; i < 8; ++i) p[i] = (uint8_t)(x >> (8 * i));
}

static uint8_t *MakeImage(uint8_t family)
{
    uint8_t *image = (uint8_t *)malloc(IMAGE_SIZE);
    size_t end = IMAGE_SIZE - 4, pos = 12;
    if (!image) return NULL;
    memcpy(image, "VFPG", 4);
    image[4] = family;
    image[5] = image[6] = image[7] = 0;
    Put32(image + 8, IMAGE_SIZE);
    g_random = 0x9E3779B97F4A7C15ull * family;
    while (pos < end) {
        size_t length = 4096 + Next() % 61440;
        uint32_t kind = Next() % 4;
        if (length > end - pos) length = end - pos;
        if (kind == 0) {
            memset(image + pos, (int)(Next() & 0xFF), length);
        } else if (kind == 1) {
            for (size_t i = 0; i < length; ++i) image[pos + i] = (uint8_t)Next();
        } else if (kind == 2 && pos > (1u << 20) + length) {
            /* a stretch seen more than 1 MB back: only a large dictionary finds it */
            size_t distance = (1u << 20) + Next() % (pos - (1u << 20) - length + 1);
            memmove(image + pos, image + pos - distance, length);
        } else {
            uint8_t step = (uint8_t)(1 + Next() % 7), value = (uint8_t)Next();
            for (size_t i = 0; i < length; ++i) image[pos + i] = (uint8_t)(value + step * (i / 3));
        }
        pos += length;
    }
    Put32(image + end, Crc32(image, end));
    return image;
}

/* Packs an image into a resource: time stamp, 13-byte header with the declared size, stream. */
static uint8_t *Pack(const uint8_t *image, size_t size, size_t *packedSize)
{
    CLzmaEncProps props;
    size_t capacity = size + size / 2 + 4096, streamSize = capacity - 21, propsSize = 5;
    uint8_t *packed = (uint8_t *)malloc(capacity);
    SRes res;
    if (!packed) return NULL;
    LzmaEncProps_Init(&props);
    props.level = 5;
    props.dictSize = 1u << 22; /* 4 MiB */
    props.lc = 3;
    props.lp = 0;
    props.pb = 2;
    props.numThreads = 1;
    res = LzmaEncode(packed + 21, &streamSize, image, size, &props, packed + 8, &propsSize, 0, NULL, &g_alloc,
                     &g_alloc);
    if (res != SZ_OK || propsSize != 5) {
        fprintf(stderr, "make_fpga_image: LZMA encoding failed (%d)\n", (int)res);
        free(packed);
        return NULL;
    }
    Put64(packed, TIME_STAMP);
    Put64(packed + 13, size);
    *packedSize = 21 + streamSize;
    return packed;
}

static int Write(const char *directory, const char *name, const uint8_t *data, size_t size)
{
    char path[4096];
    FILE *file;
    snprintf(path, sizeof path, "%s/%s", directory, name);
    file = fopen(path, "wb");
    if (!file || fwrite(data, 1, size, file) != size || fclose(file) != 0) {
        fprintf(stderr, "make_fpga_image: cannot write %s\n", path);
        return 1;
    }
    return 0;
}

int main(int argc, char **argv)
{
    const char *out;
    uint8_t *usb, *pcie, *packedUsb, *packedPcie, *bad;
    size_t usbSize, pcieSize;
    int failed = 0;
    if (argc != 2) {
        fprintf(stderr, "usage: make_fpga_image <output directory>\n");
        return 2;
    }
    out = argv[1];
    usb = MakeImage(FAMILY_USB);
    pcie = MakeImage(FAMILY_PCIE);
    if (!usb || !pcie) return 1;
    packedUsb = Pack(usb, IMAGE_SIZE, &usbSize);
    packedPcie = Pack(pcie, IMAGE_SIZE, &pcieSize);
    if (!packedUsb || !packedPcie) return 1;
    failed |= Write(out, "fpga_usb.bin", packedUsb, usbSize);
    failed |= Write(out, "fpga_pcie.bin", packedPcie, pcieSize);

    /* Damaged images, each refused by the unpacking. */
    bad = (uint8_t *)malloc(usbSize);
    if (!bad) return 1;
    failed |= Write(out, "fpga_bad_truncated.bin", packedUsb, usbSize / 2);
    memcpy(bad, packedUsb, usbSize);
    Put64(bad + 13, 33554433ull); /* one byte over the 32 MiB limit */
    failed |= Write(out, "fpga_bad_oversize.bin", bad, usbSize);
    memcpy(bad, packedUsb, usbSize);
    memset(bad + 13, 0xFF, 8); /* the format's "size unknown" marker */
    failed |= Write(out, "fpga_bad_unknown_size.bin", bad, usbSize);
    memcpy(bad, packedUsb, usbSize);
    Put64(bad + 13, IMAGE_SIZE + 1000ull); /* more declared than the stream holds */
    failed |= Write(out, "fpga_bad_short_data.bin", bad, usbSize);

    free(bad);
    free(packedUsb);
    free(packedPcie);
    free(usb);
    free(pcie);
    return failed;
}

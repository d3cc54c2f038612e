// Runs of the Zeb 10 algorithm on flash FPGA models: flash images and key files on the chain's
// elements, and the model's flash compared with them after the run.
#pragma once

#include "engage_fixture.h"

#include "platform/proglib/proglib_bitfield.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_io_types.h"
#include "platform/sim/models/sim_flash_fpga.h"

#include <algorithm>
#include <cstring>
#include <random>

// The check word as the flash holds it: shifted most significant bit first.
inline constexpr uint32_t CHECK_WORD_IN_FLASH = 0x6C48A50F;

// Byte address and size of the ICB and the sectors (user flash 1, 2, configuration flash 3..5).
struct AREA
{
    uint32_t start, size;
};
inline constexpr AREA k_m08[] = {{0, 0x800}, {0x10000, 0x2000}, {0x12000, 0x2000}, {0x14000, 0x4000}, {0x18000, 0x4000}, {0x1C000, 0x4000}};
inline constexpr AREA k_m16[] = {{0, 0x800}, {0x20000, 0x2000}, {0x22000, 0x2000}, {0x24000, 0x4000}, {0x28000, 0x4000}, {0x2C000, 0x4000}};

class FRETTLE_TEST : public ENGAGE_TEST
{
protected:
    SIM_FLASH_FPGA& flash_fpga(std::size_t i)
    {
        return dynamic_cast<SIM_FLASH_FPGA&>(m_world->cable(0).chain().device(i));
    }

    // Turns element i into a flash image of `size` random bytes with the operations given.
    std::vector<uint8_t> image(std::size_t i, uint32_t size, unsigned ops, unsigned seed)
    {
        std::vector<uint8_t> bytes(size);
        std::mt19937 random(seed);
        for (uint8_t& b : bytes)
            b = uint8_t(random());
        PGM_CHAIN_ELEMENT* element = m_chain[i];
        element->file().extension = "pof";
        auto* bitfield = new PGMIO_BITFIELD("image");
        bitfield->primary().bytes.assign(bytes.begin(), bytes.end());
        bitfield->primary().n_bits = uint64_t(size) * 8;
        element->set_bitfield(bitfield);
        element->set_operation_mask(ops);
        return bytes;
    }

    // Turns element i into a key file: the key words at the model's key area, random key and ICB words.
    PGMIO_FLASH_KEY_DATA key(std::size_t i, unsigned seed)
    {
        PGMIO_FLASH_KEY_DATA key;
        // The address register takes the word address most significant bit first (register bit 0
        // is address bit 22).
        for (unsigned bit = 0; bit < 23; ++bit)
            if (SIM_FLASH_FPGA::KEY_ADDRESS & (1u << (22 - bit)))
                key.address[bit / 8] = uint8_t(key.address[bit / 8] | (1u << (bit % 8)));
        std::mt19937 random(seed);
        for (uint8_t& b : key.words)
            b = uint8_t(random());
        for (uint8_t& b : key.icb_words)
            b = uint8_t(random());
        PGM_CHAIN_ELEMENT* element = m_chain[i];
        element->file().extension = "ekp";
        auto* bitfield = new PGMIO_BITFIELD("key");
        bitfield->set_flash_key_data(key);
        element->set_bitfield(bitfield);
        element->set_operation_mask(PGM_OP_PROGRAM);
        return key;
    }

    static std::vector<uint32_t> words_of(const uint8_t* bytes, std::size_t n)
    {
        std::vector<uint32_t> words(n / 4);
        std::memcpy(words.data(), bytes, n);
        return words;
    }

    void chain_of(const std::vector<std::string>& parts)
    {
        PGMTEST_CDF cdf;
        for (const std::string& part : parts)
            cdf.add(part, PGM_OP_PROGRAM, sof(part, 7));
        chain(cdf);
    }

    static void expect_flash_equals(const SIM_FLASH_FPGA& device, const std::vector<uint8_t>& bytes, const AREA (&areas)[6])
    {
        for (const AREA& area : areas)
            EXPECT_EQ(device.flash_bytes(area.start, area.size),
                      std::vector<uint8_t>(bytes.begin() + area.start, bytes.begin() + area.start + area.size))
                << "area at 0x" << std::hex << area.start;
    }
};

// PGME_CPLD_ALGORITHM: the KRN2 serial configuration device (family 26) through its JTAG port, for
// every such device of the chain at once: bulk erase, word programming, block reads for
// blank-check, verify and examine, and the done bit of word 0 written at the end. A probe object
// (quiet open) over a one-element chain tells the KRN1 algorithm whether a KRN2 answers there.
//
// Words are 64 bits, least significant bit first; word w is bytes 8w..8w+7 of the programming
// data. A file shorter than the device is programmed with 0xFF past its end and compared only
// within it.
#pragma once

#include "pgm/pgme/pgme_jtag_algorithm.h"

#include <cstdint>
#include <vector>

class PGM_BIT_ARRAY;

class PGME_CPLD_ALGORITHM final : public PGME_JTAG_ALGORITHM
{
public:
    static constexpr unsigned WORDS = 26496;
    static constexpr std::size_t DEVICE_BYTES = std::size_t{WORDS} * 8;

    PGME_CPLD_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* jtag_chain, HWL_CHAIN* hwl_chain,
                        bool quiet_open);
    ~PGME_CPLD_ALGORITHM() = default;

    bool init(int device_index) override;
    unsigned read_silicon_id(int device_index) override;
    int reconfigure() override { return 0; }
    bool erase(int device_index) override;
    unsigned program(int device_index) override;
    unsigned blank_check(int device_index) override;
    unsigned verify(int device_index) override;
    unsigned exam(int device_index) override;
    unsigned secure(int) override { return 0; }
    unsigned check_conf_done(int) override { return 0; }
    bool end(int device_index) override;
    bool set_active_device(int device_index, unsigned op_mask) override
    {
        return set_claimed_flags(device_index, op_mask);
    }
    bool reset_active_device() override { return set_active_device(DEFAULT_STATE, DEFAULT_STATE); }

    bool lock_active_devices(std::vector<HWL_OPEN*>& handles);
    // After a failed run: the devices that entered programming mode in this run leave it (the done
    // bit untouched), then every handle is closed.
    bool exit_isp();
    bool poll_status(unsigned timeout_us, int device_index);
    bool compare_blocks(const std::vector<std::vector<std::uint8_t>>& read,
                        const std::vector<std::vector<std::uint8_t>>& expected, std::size_t bytes, bool blank);

private:
    enum class READ_STAGE
    {
        BLANK_CHECK,
        VERIFY,
        EXAMINE,
    };

    bool load(int instruction);
    // Every element's shift bits: `bits` of the word for the active positions, one 0 bit elsewhere.
    std::vector<const PGM_BIT_ARRAY*> word_list(unsigned bits, std::uint64_t (*word_of)(const PGM_CHAIN_ELEMENT*, unsigned),
                                                unsigned index);
    bool unlock(HWL_OPEN* handle);
    // A wait or a flush of the client's queue; an error is reported and fails the step: the device
    // is paced by these waits, and a queue that was not sent did not reach it.
    bool wait(HWL_OPEN* handle, unsigned long microseconds);
    bool flush(HWL_OPEN* handle);
    bool fail();
    unsigned read_stage(int device_index, unsigned op_mask, READ_STAGE stage);

    [[maybe_unused]] PGME_JTAG_CHAIN* m_chain_shifter;
    bool m_programmed = false;
    bool m_rev_c = false;
    bool m_isp_entered = false; // a device entered programming mode and has not left it
};

// Passive-serial configuration: every device of the chain configured by one download of the
// concatenated bitstream on the cable's passive-serial pins.
#include "pgm/pgme/pgme_algorithm.h"
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_messages.h"
#include "platform/corelib/corelib_exit.h"
#include "platform/proglib/proglib_bit_vector.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_f2p.h"

#include <memory>

using namespace pgme_msg;

namespace
{
constexpr unsigned long PASSIVE_SERIAL_CHAIN = 2;

// The devices did not take the download: the number of the device that stopped it, 0 when the
// bits sent lie past every element.
unsigned failing_device(const std::vector<PGM_CHAIN_ELEMENT*>& chain, unsigned long bits_sent)
{
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < chain.size(); ++i)
    {
        sum += chain[i]->get_bitstream_size(false, 0);
        if (sum > bits_sent)
            return static_cast<unsigned>(i + 1);
    }
    return 0;
}

void report_refused_download(const std::vector<PGM_CHAIN_ELEMENT*>& chain, unsigned long bits_sent,
                             unsigned long length)
{
    if (bits_sent == 0)
    {
        pgme_post_message(EPGME_PASSIVESERIAL_NODATASENT);
    }
    else if (bits_sent == length)
    {
        pgme_post_message(EPGME_CONDONE_ERROR);
    }
    else
    {
        pgme_post_message(EPGME_PASSIVESERIAL_FAILED, bits_sent);
        if (const unsigned device = failing_device(chain, bits_sent))
            pgme_post_message(EPGME_PASSIVESERIAL_FAILED_INDEX, device);
    }
}
} // namespace

bool PGME_PROGRAMMER::configure_sram(std::vector<PGM_CHAIN_ELEMENT*>* chain)
{
    bool built = true;
    const std::unique_ptr<const PGMIO_BIT_VECTOR> bitstream(PGMIO_F2P::create_concatenated_bitstream(
        chain, &built, false, true, static_cast<PGMIO_CONFIG_SCHEME>(0), false, nullptr));
    if (!bitstream || !built)
    {
        pgme_post_message(EPGME_CONFIGURATION_FAILED);
        return false;
    }
    const unsigned long length = bitstream->get_bit_size();
    HWL_CHAIN* cable = get_chain_id();

    // error: the first client error of the lock, open and download steps; only the download's own
    // codes 1 and 2 mean that the devices refused the data.
    int error = hwl_lock_chain(cable, PGME_LOCK_TIMEOUT_MS);
    HWL_OPEN* device = nullptr;
    if (error == 0)
    {
        error = hwl_open_entire_device_chain(cable, &device, PASSIVE_SERIAL_CHAIN, "Pellwin Programmer");
        const int unlocked = pgme_release_twice([cable] { return hwl_unlock_chain(cable); });
        error = error ? error : unlocked;
    }
    bool download_refused = false;
    unsigned long bits_sent = 0;
    if (device)
    {
        int step = error ? error : hwl_lock(device, PGME_LOCK_TIMEOUT_MS, HWL_PACK_SINGLE);
        if (step == 0)
        {
            PROGRESS_CONTEXT context{this, static_cast<std::uint32_t>(length)};
            step = hwl_register_progress_callback(device, &PGME_PROGRAMMER::progress_callback, &context);
            if (step == 0)
            {
                step = hwl_passive_serial_download(device, bitstream->get_base_address(), length, &bits_sent);
                download_refused = step == HWL_ERR_FAILED || step == HWL_ERR_NOT_RESPONDING;
            }
            // The client must not call back once the context is gone.
            pgme_release_twice([device] { return hwl_register_progress_callback(device, nullptr, nullptr); });
            const int unlocked = pgme_release_twice([device] { return hwl_unlock(device); });
            step = step ? step : unlocked;
        }
        const int closed = pgme_release_twice([device] { return hwl_close_device(device); });
        error = error ? error : step ? step : closed;
    }

    if (error == 0)
    {
        // The configuration is kept before it is told: when it cannot be, the reason is posted.
        if (!gen_save_now())
            return false;
        for (const PGM_CHAIN_ELEMENT* element : *chain)
        {
            record_of(element).configured = true;
            record_stage(*element, PGM_OP_PROGRAM, PGME_STAGE_ON::DEVICE);
        }
        pgme_post_message(IPGME_CONFIGURATION_SUCCEEDED, static_cast<unsigned>(chain->size()));
        return true;
    }
    if (download_refused)
        report_refused_download(*chain, bits_sent, length);
    else
        PGME_ALGORITHM::report_hwl_error(error);
    pgme_post_message(EPGME_CONFIGURATION_FAILED);
    return false;
}

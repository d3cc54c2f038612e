// The key-provisioning engine: the context a key-provisioning plug-in is given. The plug-in logs,
// reads its configuration and sends raw SDM packets to one device through it, and hands back the
// PUF data and wrapped keys it obtained, which the engine writes into the device's flash and saves
// to files. The engine talks to the device through an SDM utility engine of the algorithm library,
// from init to end.
#pragma once

#include "pgm/pgme/pgme_bkp_context.h"

#include <cstdint>
#include <string>
#include <vector>

struct HWL_CHAIN;
class PGM_CHAIN_ELEMENT;
class PGMALGO;
class PGME_UNIFIED_CUSTOM_ALGORITHM;

class PGME_BKP_ENGINE : public PellwinContext
{
public:
    // device_chain is not owned and may not be null; chain is the cable's JTAG-client chain.
    PGME_BKP_ENGINE(std::vector<PGM_CHAIN_ELEMENT*>* device_chain, HWL_CHAIN* chain);
    // A copy takes the chain, the device index and the options, and starts without an SDM utility
    // (the original keeps its own); an assigned-to engine ends its own first.
    PGME_BKP_ENGINE(const PGME_BKP_ENGINE& other);
    PGME_BKP_ENGINE& operator=(const PGME_BKP_ENGINE& other);
    ~PGME_BKP_ENGINE() override;

    // Starts the SDM utility on the device at device_index (ending an earlier one first) and keeps
    // the options. False, with the utility released, when the device does not answer or the index
    // is not on the chain.
    bool init(PGMBKP_OPTIONS options, unsigned device_index);
    // Ends the SDM utility; always true.
    bool end(unsigned);

    void log(LogLevel_t level, const std::string& text) override;
    Status_t send_message(Message_t kind, const std::uint32_t* words, std::uint64_t count, std::uint32_t** reply,
                          std::uint64_t& reply_count) override;
    std::string get_config(const std::string& key) override;
    std::uint32_t get_supported_commands() override;

    unsigned get_device_index() const { return m_device_index; }
    PGMALGO* get_custom_engine() const { return m_custom_engine; }

private:
    bool do_send_packet(const std::uint32_t* words, std::uint64_t count, std::uint32_t** reply,
                        std::uint64_t& reply_count);
    bool do_push_wrapped_key(const std::uint32_t* words, std::uint64_t count);
    bool do_push_data(const std::uint32_t* words, std::uint64_t count, unsigned section, bool flag);
    bool push_puf_data_to_flash(const std::uint32_t* words, std::uint64_t count, unsigned section, bool flag);
    bool save_puf_data(const std::uint32_t* words, std::uint64_t count, const std::string& name);
    // The device at m_device_index, or null with a message when the index is not on the chain.
    const PGM_CHAIN_ELEMENT* provisioned_element() const;

    HWL_CHAIN* m_hwl_chain;
    std::vector<PGM_CHAIN_ELEMENT*>* m_device_chain;
    unsigned m_device_index = ~0u;
    PGME_UNIFIED_CUSTOM_ALGORITHM* m_custom_programmer = nullptr;
    PGMALGO* m_custom_engine = nullptr;
    PGMBKP_OPTIONS m_options;
};

// Socket adapters: the adapters an in-socket programming cable can carry, each with the mapping of
// its pins onto the cable's channels and, per supported device, the device's pins. Callers bracket
// their use with begin() and end(); the table itself lives as long as the process, so a mapping a
// caller keeps after end() stays valid. Mappings belong to the manager.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PGMIO_CHANNEL_PIN_PAIR
{
    std::string pin;
    int channel = -1;
};

struct PGMIO_PIN_BIT_MASK
{
    int channel = -1;
    std::uint8_t mask = 0;
};

// One device's pins in an adapter.
struct PGMIO_ADAPTER_DEVICE
{
    int device_code = 0;
    std::uint32_t variant = 0;                        // the word that follows the device code
    std::vector<PGMIO_CHANNEL_PIN_PAIR> pins;         // device pin -> channel
    std::vector<PGMIO_PIN_BIT_MASK> sco;              // sampled outputs
    std::vector<PGMIO_PIN_BIT_MASK> rdin;             // row inputs
    std::vector<PGMIO_PIN_BIT_MASK> sdin;             // serial data inputs
    std::vector<PGMIO_PIN_BIT_MASK> rdo_sdo;          // the remaining outputs
};

class PGMIO_ADAPTER_MAPPING
{
public:
    // Ports are numbered 3 up to this number, skipping 8, 9 and 10.
    std::uint8_t highest_port = 0;
    unsigned id = 0;
    std::string name;
    std::vector<PGMIO_CHANNEL_PIN_PAIR> channel_pins;
    std::vector<int> die_types;                       // device codes whose bare die the adapter takes
    std::vector<PGMIO_ADAPTER_DEVICE> devices;

    const std::vector<PGMIO_CHANNEL_PIN_PAIR>& get_channel_pin_list() const { return channel_pins; }
    // The adapter's channel for a pin name (any case); negative when it has no such pin.
    int get_pin_to_channel(const std::string& pin) const;
    bool is_die_type_supported(int device_code) const;
    // True when the adapter takes the device; a variant of 0 accepts any.
    bool is_device_supported(int device_code, std::uint32_t variant) const;

    // Per-device lists; empty for a device the adapter does not take.
    std::vector<PGMIO_CHANNEL_PIN_PAIR> get_p2c_list(int device_code) const;
    std::vector<PGMIO_PIN_BIT_MASK> get_sco_list(int device_code) const;
    std::vector<PGMIO_PIN_BIT_MASK> get_rdin_list(int device_code) const;
    std::vector<PGMIO_PIN_BIT_MASK> get_sdin_list(int device_code) const;
    std::vector<PGMIO_PIN_BIT_MASK> get_rdo_sdo_list(int device_code) const;

private:
    const PGMIO_ADAPTER_DEVICE* find(int device_code) const;
    // One list of the device's entry; empty when the mapping has no entry for it.
    template <typename T>
    std::vector<T> list_of(int device_code, std::vector<T> PGMIO_ADAPTER_DEVICE::*list) const
    {
        const PGMIO_ADAPTER_DEVICE* device = find(device_code);
        return device != nullptr ? device->*list : std::vector<T>{};
    }
};

class PGMIO_ADAPTER_MANAGER
{
public:
    static PGMIO_ADAPTER_MANAGER* get_instance();

    // Calls nest; is_in_use tells whether a begin() is still open.
    void begin();
    void end();
    bool is_in_use() const;
    // The adapter with the identifier the cable reports; null when unknown.
    const PGMIO_ADAPTER_MAPPING* get_adapter_info(unsigned id) const;

private:
    PGMIO_ADAPTER_MANAGER();
    unsigned m_users = 0;
    std::vector<PGMIO_ADAPTER_MAPPING> m_adapters;
};

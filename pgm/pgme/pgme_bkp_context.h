// The interface between the key-provisioning engine and a key-provisioning plug-in: the context the
// plug-in calls, the enumerations it passes, the options of a provisioning request and the entry
// points a plug-in exports. A plug-in includes this header alone; the order of the context's
// virtual operations is part of the binary interface with it, so never reorder them.
#pragma once

#include <cstdint>
#include <string>

enum LogLevel_t : std::uint32_t
{
    LOG_LEVEL_DEBUG = 0,
    LOG_LEVEL_INFO = 1,
    LOG_LEVEL_WARNING = 2,
    LOG_LEVEL_ERROR = 3,
};

enum Status_t : std::uint32_t
{
    STATUS_SUCCESS = 0,
    STATUS_FAILURE = 1,
};

// What the plug-in hands over with send_message.
enum Message_t : std::uint32_t
{
    MESSAGE_SDM_PACKET = 0,       // raw SDM packet: sent to the device, the reply comes back
    MESSAGE_WRAPPED_KEY = 1,      // saved to a file
    MESSAGE_PUF_SECTION_1 = 2,    // PUF data: written to flash, then saved
    MESSAGE_PUF_SECTION_3 = 3,
    MESSAGE_PUF_SECTION_3_FLAGGED = 4,
    MESSAGE_PUF_SECTION_4_FLAGGED = 5,
};

// The PUF an activation or authority request is about; the engine only passes it on.
enum PufType_t : std::uint32_t
{
    PUF_TYPE_USER = 0,
    PUF_TYPE_DEVICE = 1,
};

class PellwinContext
{
public:
    virtual ~PellwinContext() = default;
    virtual void log(LogLevel_t level, const std::string& text) = 0;
    // reply receives an array of *reply_count words that the plug-in releases with delete[];
    // null and 0 when there is none.
    virtual Status_t send_message(Message_t kind, const std::uint32_t* words, std::uint64_t count,
                                  std::uint32_t** reply, std::uint64_t& reply_count) = 0;
    // The value of a configuration key ("bkp_ip", ...); empty for a key the engine does not answer.
    virtual std::string get_config(const std::string& key) = 0;
    // Bit k set: send_message takes the Message_t k.
    virtual std::uint32_t get_supported_commands() = 0;
};

// Entry points a plug-in exports (with C linkage) under the names "bkp_provision", "bkp_prefetch",
// "bkp_puf_activate" and "bkp_set_authority".
using PGMBKP_PROVISION_FUNC = Status_t (*)(PellwinContext& context);
using PGMBKP_PUF_ACTIVATE_FUNC = Status_t (*)(PellwinContext& context, PufType_t puf_type);
using PGMBKP_SET_AUTHORITY_FUNC = Status_t (*)(PellwinContext& context, PufType_t puf_type, std::uint8_t value,
                                               bool flag);

enum PGMBKP_OPERATION : int
{
    PGMBKP_PROVISION = 0,
    PGMBKP_PREFETCH = 1,
    PGMBKP_PUF_ACTIVATE = 2,
    PGMBKP_SET_AUTHORITY = 3,
};

// One key-provisioning request. The key's pass phrase and the proxy password are secrets: they are
// wiped from memory when a record is destroyed or assigned over, and never logged.
struct PGMBKP_OPTIONS
{
    std::string cfg_id;
    std::string plugin_path;
    std::string ip;
    std::string port;
    std::string tls_ca_cert;
    std::string tls_prog_cert;
    std::string tls_prog_key;
    std::string tls_prog_key_pass;
    std::string proxy_address;
    std::string proxy_user;
    std::string proxy_password;

    PGMBKP_OPTIONS() = default;
    PGMBKP_OPTIONS(const PGMBKP_OPTIONS& other) = default;
    PGMBKP_OPTIONS& operator=(const PGMBKP_OPTIONS& other)
    {
        if (this != &other)
        {
            wipe_secrets();
            cfg_id = other.cfg_id;
            plugin_path = other.plugin_path;
            ip = other.ip;
            port = other.port;
            tls_ca_cert = other.tls_ca_cert;
            tls_prog_cert = other.tls_prog_cert;
            tls_prog_key = other.tls_prog_key;
            tls_prog_key_pass = other.tls_prog_key_pass;
            proxy_address = other.proxy_address;
            proxy_user = other.proxy_user;
            proxy_password = other.proxy_password;
        }
        return *this;
    }
    ~PGMBKP_OPTIONS() { wipe_secrets(); }

    // Overwrites the secrets' characters (in a way the compiler keeps) and empties them.
    void wipe_secrets()
    {
        wipe(tls_prog_key_pass);
        wipe(proxy_password);
    }

private:
    static void wipe(std::string& text)
    {
        volatile char* p = text.data();
        for (std::size_t i = 0; i < text.size(); ++i)
            p[i] = 0;
        text.clear();
    }
};

// PGME_UNIFIED_FLASH_IMAGE: the flash steps of an SDM run. Before the run it describes the flash
// behind the device to the algorithm library (quad-SPI on one or several chip selects for engine
// types 2 and 8, an SD/MMC card's partitions for 10, the internal configuration flash for 20) with
// the image to write; after a read-back it hands what the library read to the chain element. Data
// the flash cannot hold are refused before the flash is touched. Buffers handed to the library go
// to the SDM algorithm's kept buffers, released with its elements.
#pragma once

#include "platform/proglib/algo/pgmalgo_types.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class PGM_CHAIN_ELEMENT;
class PGMALGO_ELEMENT;
class PGMIO_PCF_FILE_INFO;
class ZOZ_EZIICE;

class PGME_UNIFIED_FLASH_IMAGE
{
public:
    using BUFFERS = std::vector<std::unique_ptr<unsigned char[]>>;
    // Gives a chain element what an examine read. The caller decides when: a program or verify of
    // the same flash later in the run still works from the file's data.
    using HAND_OVER = std::function<void()>;

    explicit PGME_UNIFIED_FLASH_IMAGE(BUFFERS& kept_buffers) : m_kept_buffers(kept_buffers) {}

    static bool serves(PGMALGO_ENGINE_TYPE type);
    // The flash the element's file names behind the device (its first flash block's): the name, and
    // the flash family the device index or the part database gives it (0 when neither knows it).
    struct FLASH_BEHIND
    {
        std::string name;
        int family = 0;
    };
    static FLASH_BEHIND flash_behind(const PGM_CHAIN_ELEMENT& element);
    // An SDM device whose file is for the quad-SPI flash behind it: a flash that takes one image.
    static bool is_sdm_quad_spi(const PGM_CHAIN_ELEMENT& element);
    // An SDM device whose file is for the SD/MMC card behind it.
    static bool is_sdm_card(const PGM_CHAIN_ELEMENT& element);
    // A card behind an SDM device is written and read, never erased or blank-checked: the mailbox has
    // no command for either. The operation bits it does not take (erase, blank-check); and false
    // (posted, naming the device and the operation) when a partition's mask asks for one, so the run
    // is refused before the card is touched rather than claiming it.
    static unsigned card_operations_not_served();
    static bool card_operations_are_served(const PGM_CHAIN_ELEMENT& element);
    // The chip select the chain description asks for, 0 when it names none.
    static unsigned chip_select(const PGM_CHAIN_ELEMENT& element);
    // A device with an internal configuration flash, whose layout the device gives, file or not.
    static bool holds_internal_flash(const ZOZ_EZIICE& device);

    // Whether the element's image for the flash of that engine type lies inside the flash (a quad-SPI
    // block, every SD/MMC partition without overlapping another, the internal flash's data); false
    // (posted) when not, or when the flash cannot be named. True for a run of those flags that does
    // not use the file's layout.
    static bool data_fit(PGMALGO_ENGINE_TYPE type, unsigned flags, const PGM_CHAIN_ELEMENT& element);
    // Describes the flash to the library afresh; false (posted) when the element's input is unusable.
    bool prepare(PGMALGO_ENGINE_TYPE type, unsigned flags, PGM_CHAIN_ELEMENT& element, PGMALGO_ELEMENT& algo_element);
    // After a successful run with the read-back flag: what the library read, as a hand-over to the
    // element; false (posted) when the library's data is missing or short.
    bool read_back(PGMALGO_ENGINE_TYPE type, PGM_CHAIN_ELEMENT& element, PGMALGO_ELEMENT& algo_element,
                   HAND_OVER& hand_over);

private:
    // The quad-SPI flash of an element: its name, its size in bytes and, when the part database sized
    // it, its kind ("Multiple" for several flashes seen as one).
    struct QSPI_FLASH
    {
        std::string name;
        std::uint64_t size = 0;
        std::string kind;
        unsigned count = 1;   // the flashes of a "Multiple" part, one per chip select
    };
    static bool find_qspi_flash(const PGM_CHAIN_ELEMENT& element, QSPI_FLASH& flash);
    // Whether a quad-SPI image can be laid on its flash: for several flashes seen as one, a run that
    // does not read back, without a chip-select option, on as many chip selects as the part has
    // flashes, sharing the image evenly. False (posted) when not.
    static bool qspi_layout_usable(unsigned flags, const PGM_CHAIN_ELEMENT& element);
    bool prepare_qspi(PGMALGO_ENGINE_TYPE type, unsigned flags, PGM_CHAIN_ELEMENT& element,
                      PGMALGO_ELEMENT& algo_element);
    bool prepare_split_qspi(const QSPI_FLASH& flash, unsigned flags, const PGM_CHAIN_ELEMENT& element,
                            PGMALGO_ELEMENT& algo_element);
    bool prepare_sdmmc(unsigned flags, const PGM_CHAIN_ELEMENT& element, PGMALGO_ELEMENT& algo_element);
    bool prepare_internal_config(unsigned flags, const PGM_CHAIN_ELEMENT& element, PGMALGO_ELEMENT& algo_element);
    static bool qspi_data_fit(const PGM_CHAIN_ELEMENT& element);
    static bool sdmmc_data_fit(const PGM_CHAIN_ELEMENT& element);
    static bool internal_config_data_fit(const PGM_CHAIN_ELEMENT& element);
    bool read_back_qspi(PGMALGO_ENGINE_TYPE type, PGM_CHAIN_ELEMENT& element, PGMALGO_ELEMENT& algo_element,
                        HAND_OVER& hand_over);
    bool read_back_sdmmc(PGM_CHAIN_ELEMENT& element, PGMALGO_ELEMENT& algo_element, HAND_OVER& hand_over);
    bool read_back_internal_config(PGM_CHAIN_ELEMENT& element, PGMALGO_ELEMENT& algo_element, HAND_OVER& hand_over);

    // A zeroed buffer of n bytes kept until the elements are removed.
    unsigned char* keep_zeroed(std::uint64_t n);

    BUFFERS& m_kept_buffers;
};

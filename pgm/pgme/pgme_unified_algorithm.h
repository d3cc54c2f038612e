// PGME_UNIFIED_ALGORITHM: the engine's bridge to the SDM algorithm library. It shifts nothing
// itself: for every chain position it builds the library's view of the device (a PGMALGO_ELEMENT)
// with the library algorithms that apply to it (its operation keys), runs them one engine type at a
// time (program) and keeps the device chain in step when a configuration adds or removes a TAP in
// front of the configured device.
#pragma once

#include "pgm/pgme/pgme_algorithm.h"
#include "platform/proglib/algo/pgmalgo_types.h"
#include "platform/proglib/proglib_chain_element.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class PGMALGO_ELEMENT;
class PGMALGO_SIM;
class PGMIO_BIT_VECTOR;

class PGME_UNIFIED_ALGORITHM final : public PGME_ALGORITHM
{
public:
    PGME_UNIFIED_ALGORITHM(PGME_PROGRAMMER* programmer, std::vector<PGM_CHAIN_ELEMENT*>* chain, HWL_CHAIN* hwl_chain);
    // Frees the elements, the data kept for the library and the chain elements it inserted that
    // nobody took over (release_inserted_elements).
    ~PGME_UNIFIED_ALGORITHM();

    // Builds and registers the elements; false (with a message) when an element asks for something
    // no algorithm serves, or to write or verify flash data the flash cannot hold.
    bool init(int device_index) override;
    bool end(int device_index) override;

    bool create_pgmalgo_elements();
    void remove_pgmalgo_elements();

    // Runs every registered algorithm of engine type `type` on the chain (only the device at
    // device_index unless it is -1). *chain_changed (when given) tells whether a device appeared or
    // went away. True when every run succeeded, also when none applied.
    bool program(PGMALGO_ENGINE_TYPE type, bool* chain_changed, int device_index);

    // One run of one registered algorithm on the device at device_index.
    bool run_algorithm(std::string key, PGMALGO_ENGINE_TYPE type, unsigned flags, PGM_CHAIN_ELEMENT* element,
                       PGMALGO_ELEMENT* algo_element, unsigned device_index);

    // Chain elements created for devices that appeared belong to this object until the chain's
    // owner takes them (engage hands them on with the chain); returns them and forgets them.
    std::vector<PGM_CHAIN_ELEMENT*> release_inserted_elements();

    std::vector<PGMALGO_ELEMENT*>& pgmalgo_elements() { return m_pgmalgo_elements; }
    // The library's PUF type for a device PUF type: 1 to 4 as they are, anything else 0.
    static unsigned convert_puf_type(ZOZ_EZIICE_PUF_TYPE_ENUM type);
    // The bits of the element's fuse_ops that the road of its fuse file (chosen by the file's
    // extension) does not take, with the operation bits it takes in `served`; 0 when it takes them
    // all or the element names no fuse file that a road reads. A run refuses such a mask when it
    // registers the file; a front end asks before the run.
    static unsigned fuse_operations_not_taken(const PGM_CHAIN_ELEMENT& element, unsigned* served);
    // The library's simulator for every algorithm object a run creates (tests).
    void set_simulator(PGMALGO_SIM* simulator) { m_simulator = simulator; }

private:
    // Fills one element's operation keys; false when its fuse file has an extension no algorithm
    // takes (posted).
    bool register_algorithms(PGM_CHAIN_ELEMENT* element, std::map<std::string, PGMALGO_ENGINE_TYPE>& keys);
    bool insert_chain_element(unsigned position);
    bool flash_data_fit() const;
    // What the examines of one position read reaches its chain element once all of the position's
    // runs are over.
    void hand_over_examined_data();
    void remove_chain_element_in_front(unsigned position);
    unsigned position_flags(const PGM_CHAIN_ELEMENT* element, PGMALGO_ENGINE_TYPE type) const;
    // Preparation and output steps of one run by engine type; false when the input is unusable.
    bool prepare_run(PGMALGO_ENGINE_TYPE type, unsigned flags, PGM_CHAIN_ELEMENT* element,
                     PGMALGO_ELEMENT* algo_element);
    bool prepare_configuration(PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* algo_element);
    // Type 19: the CONF_DONE bit's index from the device's PCF entry.
    bool set_confdone_index(PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* algo_element);
    bool prepare_partial_reconfiguration(PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* algo_element);
    bool report_pmf_status(unsigned device_index);
    void keep_bit_vector(PGMIO_BIT_VECTOR* vector, PGMALGO_ELEMENT* algo_element);

    // Keys, fuses, PUF and wrapped keys (types 4-7, 12, 13), pgme_unified_keys.cpp. The output step
    // of a run with the read-back flag serves the certificate types too.
    bool prepare_keys_and_fuses(PGMALGO_ENGINE_TYPE type, unsigned flags, PGM_CHAIN_ELEMENT* element,
                                PGMALGO_ELEMENT* algo_element);
    bool write_security_output(PGMALGO_ENGINE_TYPE type, PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* algo_element,
                               unsigned device_index);
    void copy_fuse_banks(PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* algo_element);
    bool prepare_key_files(PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* algo_element);
    bool prepare_fuse_file(unsigned flags, PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* algo_element);
    bool prepare_puf(PGMALGO_ENGINE_TYPE type, unsigned flags, PGM_CHAIN_ELEMENT* element,
                     PGMALGO_ELEMENT* algo_element);
    bool prepare_examine_certificate(PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* algo_element);
    bool write_back_fuse_banks(PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* algo_element, unsigned device_index);
    bool write_puf_output(PGMALGO_ENGINE_TYPE type, PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* algo_element);
    // A whole input file, or null (size 0) when it cannot be read.
    static unsigned char* read_input_file(const FIO_PATH& path, std::size_t& size);
    // A refused input file: its bytes are blanked and kept until the elements go; posts 21837 with
    // the path when `post`. Always false, the run's result.
    bool reject_input(const FIO_PATH& path, unsigned char* buffer, std::size_t size, bool post);
    // A run whose library data is missing afterwards fails with a message naming the operation.
    static bool fail_missing_data(PGMALGO_ENGINE_TYPE type, unsigned device_index);
    // Writes bytes read back to a file; an empty or failed write posts the file error.
    static bool write_output_file(const FIO_PATH& path, const unsigned char* bytes, std::size_t n);

    // Certificates, attestation and device information (types 9, 11, 14-16),
    // pgme_unified_certificates.cpp.
    bool prepare_certificates(PGMALGO_ENGINE_TYPE type, unsigned flags, PGM_CHAIN_ELEMENT* element,
                              PGMALGO_ELEMENT* algo_element);
    bool write_certificate_output(PGMALGO_ENGINE_TYPE type, PGM_CHAIN_ELEMENT* element,
                                  PGMALGO_ELEMENT* algo_element, unsigned device_index);
    bool prepare_compact_certificate(PGMALGO_ENGINE_TYPE type, unsigned flags, PGM_CHAIN_ELEMENT* element,
                                     PGMALGO_ELEMENT* algo_element);
    bool prepare_binary_input(PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* algo_element);
    bool write_attestation_files(PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* algo_element, unsigned device_index);
    bool write_hps_debug_certificate(PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* algo_element,
                                     unsigned device_index);
    // Registration of the fuse-file types: attestation (inserted directly) or the type by extension.
    bool register_fuse_file(PGM_CHAIN_ELEMENT* element, std::map<std::string, PGMALGO_ENGINE_TYPE>& keys,
                            const std::string& prefix);

    std::vector<PGMALGO_ELEMENT*> m_pgmalgo_elements;
    std::deque<PGMIO_BIT_VECTOR*> m_kept_bit_vectors;
    std::vector<std::unique_ptr<unsigned char[]>> m_kept_buffers;
    PGMALGO_SIM* m_simulator = nullptr;
    std::vector<PGM_CHAIN_ELEMENT*> m_inserted_elements;
    std::vector<std::function<void()>> m_examined_data;
};

#pragma once
// Factories of the library's algorithm classes, one source each; PGMALGO::create_algo_object picks
// one by engine type.

#include "platform/proglib/algo/pgmalgo.h"
#include "platform/proglib/algo/pgmalgo_messages.h"

PGMALGO* pgmalgo_new_config_algorithm(const PGMALGO_CREATE_ARGS& args);       // 0, 1, 19
PGMALGO* pgmalgo_new_qspi_algorithm(const PGMALGO_CREATE_ARGS& args);         // 2, 8, 24
PGMALGO* pgmalgo_new_sdmmc_algorithm(const PGMALGO_CREATE_ARGS& args);        // 10
PGMALGO* pgmalgo_new_internal_config_algorithm(const PGMALGO_CREATE_ARGS& args); // 20
PGMALGO* pgmalgo_new_trace_algorithm(const PGMALGO_CREATE_ARGS& args);        // 18
PGMALGO* pgmalgo_new_security_algorithm(const PGMALGO_CREATE_ARGS& args);     // 3..7, 9, 11..17, 23

// An algorithm that works on the element it was created for: execute() fails when there is none,
// else runs the steps of the derived class on it. BASE is PGMALGO or one of its step libraries.
template <class BASE>
class PGMALGO_ON_ELEMENT : public BASE {
public:
    using BASE::BASE;

    // A run that would start after the user asked to stop fails as stopped, like one stopped midway.
    bool execute() final
    {
        if (this->stop_requested()) {
            this->report_failure(pgmalgo_new_error(pgmalgo_msg::STOPPED, {}));
            return false;
        }
        PGMALGO_ELEMENT* e = this->element();
        return e && run(*e);
    }

protected:
    virtual bool run(PGMALGO_ELEMENT& e) = 0;
};

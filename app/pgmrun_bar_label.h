// What pgmrun engage's progress bar is of: the stage the run's messages name ("configuring") and
// the devices the engine says its progress is of (PGME_PROGRAMMER::get_progress_devices), in the
// numbers pgmrun cables gives them. A stage's words hold while the engine works on the devices it
// began with, or on the device its message names (then the label names that device); a pass that
// posts no stage message (a byte-code pass, an SDM operation) is named by the work the engine says
// it does (get_progress_work).
#pragma once

#include "pgm/pgme/pgme_engine.h"

#include <string>
#include <vector>

class PGM_CHAIN_ELEMENT;

class PGMRUN_BAR_LABEL
{
public:
    // The run whose bar this labels; nothing is labelled before.
    void follow(const PGME_PROGRAMMER* programmer, const std::vector<PGM_CHAIN_ELEMENT*>* chain);
    // Takes up what the engine works on now; called at every message and every progress step.
    void refresh(bool progress_step);
    // A message began a stage: what it does, and the device it names (0: none).
    void stage_began(const char* doing, unsigned named_device);
    // The stage ended, or none is under way.
    void stage_ended();
    // "configuring device 1 (ar5c10)", "device 3 (ts1s40)", "programming devices 5 (kq1b64) and 6
    // (kq2b64)"; "" when neither the messages nor the engine tell.
    std::string text() const;

private:
    std::string devices_text(const std::vector<unsigned>& numbers) const;
    std::vector<unsigned> device_numbers() const;

    const PGME_PROGRAMMER* m_programmer = nullptr;
    const std::vector<PGM_CHAIN_ELEMENT*>* m_chain = nullptr;
    std::vector<const PGM_CHAIN_ELEMENT*> m_devices;
    PGME_PROGRAMMER::PROGRESS_WORK m_work;
    unsigned m_devices_version = 0;
    const char* m_doing = nullptr;
    unsigned m_named_device = 0;
    unsigned m_stage_version = 0;
    bool m_progressed_in_stage = false;
};

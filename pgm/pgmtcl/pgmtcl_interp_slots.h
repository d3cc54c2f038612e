// One object per Tcl interpreter: created at the first request for that interpreter and dropped
// when the interpreter is deleted, so an interpreter created later at the same address starts
// afresh. T may be an incomplete type where the slots are declared: objects are deleted through
// the deleter that get() captures where T is complete.
#pragma once

#include "pgm/pgmtcl/pgmtcl_package_lock.h"

#include <tcl.h>

#include <cstddef>
#include <map>
#include <memory>
#include <utility>

template <typename T>
class PGMTCL_INTERP_SLOTS {
public:
    PGMTCL_INTERP_SLOTS() = default;
    PGMTCL_INTERP_SLOTS(const PGMTCL_INTERP_SLOTS&) = delete;
    PGMTCL_INTERP_SLOTS& operator=(const PGMTCL_INTERP_SLOTS&) = delete;

    ~PGMTCL_INTERP_SLOTS() { clear(); }

    // Deletes every object. Runs at unload or process exit, so no Tcl call is made (Tcl may be
    // finalised already); a deletion notice that still arrives finds its link detached.
    void clear()
    {
        for (auto& [interp, slot] : m_slots) {
            slot.link->owner = nullptr;
        }
        m_slots.clear();
    }

    // The interpreter's object; make() builds it at the first call.
    template <typename MAKE>
    T* get(Tcl_Interp* interp, MAKE make)
    {
        const auto found = m_slots.find(interp);
        if (found != m_slots.end()) {
            return found->second.object.get();
        }
        SLOT slot{OBJECT(make(), [](T* object) { delete object; }), new LINK{this}};
        T* object = slot.object.get();
        Tcl_CallWhenDeleted(interp, &on_interp_deleted, slot.link);
        m_slots.emplace(interp, std::move(slot));
        return object;
    }

    // Makes object the interpreter's object, deleting the one it had.
    void replace(Tcl_Interp* interp, T* object)
    {
        const auto found = m_slots.find(interp);
        if (found == m_slots.end()) {
            get(interp, [object] { return object; });
            return;
        }
        found->second.object.reset(object);
    }

    T* find(Tcl_Interp* interp) const
    {
        const auto found = m_slots.find(interp);
        return found == m_slots.end() ? nullptr : found->second.object.get();
    }

    // Deletes the interpreter's object while the interpreter lives on (the package is unloaded).
    void drop(Tcl_Interp* interp)
    {
        const auto found = m_slots.find(interp);
        if (found == m_slots.end()) {
            return;
        }
        Tcl_DontCallWhenDeleted(interp, &on_interp_deleted, found->second.link);
        delete found->second.link;
        m_slots.erase(found);
    }

    size_t size() const { return m_slots.size(); }

private:
    struct LINK {
        PGMTCL_INTERP_SLOTS* owner;
    };
    using OBJECT = std::unique_ptr<T, void (*)(T*)>;
    struct SLOT {
        OBJECT object;
        LINK* link;
    };

    static void on_interp_deleted(ClientData data, Tcl_Interp* interp)
    {
        LINK* link = static_cast<LINK*>(data);
        // An interpreter is deleted on its own thread, maybe while another one runs a command.
        const PGMTCL_PACKAGE_LOCK lock;
        if (link->owner) {
            link->owner->m_slots.erase(interp);
        }
        delete link;
    }

    std::map<Tcl_Interp*, SLOT> m_slots;
};

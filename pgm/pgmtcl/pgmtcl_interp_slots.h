// One object per Tcl interpreter: created at the first request for that interpreter and dropped
// when the interpreter is deleted, so an interpreter created later at the same address starts
// afresh.
#pragma once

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

    // Runs at unload or process exit: the objects go, but no Tcl call is made, since Tcl may be
    // finalised already. A deletion notice that still arrives finds its link detached.
    ~PGMTCL_INTERP_SLOTS()
    {
        for (auto& [interp, slot] : m_slots) {
            slot.link->owner = nullptr;
        }
    }

    // The interpreter's object; make() builds it at the first call.
    template <typename MAKE>
    T* get(Tcl_Interp* interp, MAKE make)
    {
        const auto found = m_slots.find(interp);
        if (found != m_slots.end()) {
            return found->second.object.get();
        }
        SLOT slot{std::unique_ptr<T>(make()), new LINK{this}};
        T* object = slot.object.get();
        Tcl_CallWhenDeleted(interp, &on_interp_deleted, slot.link);
        m_slots.emplace(interp, std::move(slot));
        return object;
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
    struct SLOT {
        std::unique_ptr<T> object;
        LINK* link;
    };

    static void on_interp_deleted(ClientData data, Tcl_Interp* interp)
    {
        LINK* link = static_cast<LINK*>(data);
        if (link->owner) {
            link->owner->m_slots.erase(interp);
        }
        delete link;
    }

    std::map<Tcl_Interp*, SLOT> m_slots;
};

/*
 * Splits the text of a cable's state into a map from field name to contents, then compares two
 * such maps and reduces the changed names to chain positions. The comparison is on text, so a
 * field counts as changed when its printed form differs.
 */
#include "support/sim_state_fields.h"

#include "platform/sim/sim_state.h"

#include <cstdlib>
#include <sstream>

std::map<std::string, std::string> sim_state_fields(SIM_CABLE& cable)
{
    std::map<std::string, std::string> fields;
    std::istringstream text(sim_state_text(cable, true));
    std::string line, name;
    while (std::getline(text, line))
    {
        // A header line starts an entry: "field d0.x 8" stores " 8" under "d0.x", leading space
        // included. Other lines join the latest entry, except the end line.
        if (line.rfind("field ", 0) == 0 || line.rfind("memory ", 0) == 0)
        {
            const std::size_t start = line.find(' ') + 1;
            name = line.substr(start, line.find(' ', start) - start);
            fields[name] = line.substr(start + name.size());
        }
        else if (!name.empty() && line.rfind("end ", 0) != 0)
            fields[name] += "\n" + line;
    }
    return fields;
}

std::set<std::string> sim_changed_fields(const std::map<std::string, std::string>& before,
                                         const std::map<std::string, std::string>& after)
{
    std::set<std::string> changed;
    for (const auto& [name, value] : after)
        if (const auto was = before.find(name); was == before.end() || was->second != value)
            changed.insert(name);
    // The loop above finds new and altered names; this one adds those that vanished.
    for (const auto& [name, value] : before)
        if (after.count(name) == 0)
            changed.insert(name);
    return changed;
}

std::set<unsigned> sim_changed_devices(const std::set<std::string>& fields)
{
    std::set<unsigned> devices;
    for (const std::string& name : fields)
        if (name.size() > 1 && name[0] == 'd')
            devices.insert(static_cast<unsigned>(std::strtoul(name.c_str() + 1, nullptr, 10)));
    return devices;
}

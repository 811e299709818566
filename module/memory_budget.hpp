// How much memory one call may spend on column rules.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

namespace near_interface {

// Bytes of rule and factor tables per node: the complex node and weight, the
// two decay constants and six complex coefficients, plus the real working
// node and weight of the piece being built.
inline constexpr std::size_t KV_BYTES_PER_NODE = 16 + 16 + 32 + 96 + 16;

// The smallest of physical memory, a cgroup (v2) memory limit and the
// address-space and data limits of this process.
inline std::uint64_t memory_limit_bytes() {
    std::uint64_t limit = UINT64_MAX;
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) {
        limit = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
    }
    std::ifstream cg("/sys/fs/cgroup/memory.max");
    std::string text;
    if (cg >> text && !text.empty() && text != "max") {
        try {
            const std::uint64_t v = std::stoull(text);
            if (v > 0 && v < limit) limit = v;
        } catch (...) {
        }
    }
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        struct rlimit rl {};
        if (getrlimit(resource, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
            static_cast<std::uint64_t>(rl.rlim_cur) < limit) {
            limit = static_cast<std::uint64_t>(rl.rlim_cur);
        }
    }
    return limit;
}

// Largest node count all column rules alive at one time may hold together:
// a quarter of the memory limit, leaving room for the interpreter, the
// caller's arrays and the result.
inline std::size_t column_node_budget() {
    const std::uint64_t nodes = memory_limit_bytes() / 4 / KV_BYTES_PER_NODE;
    return nodes > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(nodes);
}

}  // namespace near_interface

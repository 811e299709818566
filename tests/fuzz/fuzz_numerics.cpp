// libFuzzer harness for the numerical core, without Python: the point plan
// (kv680::six_at_point, and the dipole's field integrals kv680::fields_at_point
// at the same point with a low part of rho), the column path (kv899::column_rule_size,
// column_rule, column_factors and the member kernel of every vector path the
// CPU has) and the node kernels alone (complex square root, product,
// quotient, exponential, cos/sin, J0, the asymptotic H0^(1), the batch
// kernel, the column head and tail, plain and with double-double phases, the
// batch and dipole kernels with the height factor's exponent in double-double, and
// the member kernel's own 2^g and phasor) on every path, and the grid kernels
// (the product and the height factors) on every path, and the laying of
// the grid's rules (real-axis and Hankel-ray panels).  Built and run by
// scripts/fuzz.sh under AddressSanitizer and
// UndefinedBehaviorSanitizer.
//
// The raw bytes become wavenumbers, geometry, controls and Gauss rules; every
// double may be NaN, an infinity, a subnormal or huge (see Bytes::real).  The
// numerics only ever see what the two entries let through: the same point
// checks (z >= 0 >= zp, R > 0; a NaN rho passes), a Gauss rule of at least one
// node, a column resolution p in 0..20, a column rule sized before it is
// built and refused over a node budget.  Rtol, lam_mult, detour, the
// wavenumbers and the Gauss nodes and weights are not checked by the entries,
// so they are not checked here either.
//
// What counts as a finding: a crash, a sanitizer report, a run longer than the
// per-input timeout (the work an input may ask for is capped below, far under
// that timeout), and these properties, which hold by construction:
//   - every vector path gives the bits of the scalar path (a NaN matches any
//     NaN: payloads are not part of the result): the member rows, the column
//     rule and its factor tables, and every node kernel;
//   - the batch path's one-node functions (kv680::decay_constant,
//     kv_contour::bessel_j0, kv680::hankel0, J0 and H0^(1) with the low
//     part of a double-double phase, and kv680::point_factors with a
//     double-double height factor) give the bits of a vector lane;
//   - a member's row does not depend on how members are grouped in a call;
//   - a column rule has exactly the node count column_rule_size gave for it
//     (the entries reserve and budget memory by that count);
//   - the grid product on every path (and the avx path's FMA-less variant on
//     a CPU that has FMA) gives the bits of a scalar oracle that sums each
//     output with the C library's fma in the order of the depth, and the
//     grid heights (the six integrals', and the field grid's over one and
//     two coefficient planes) give the scalar path's bits on every path;
//   - the member kernel's 2^g and phasor agree with SLEEF and a long double
//     oracle (fuzz_phases);
//   - the emulated fused multiply-add (SSE2 lanes) gives the bits of the
//     hardware FMA where the CPU has one, else of the C library's fma;
//   - the grid estimate's |v| and row size agree with a long double oracle,
//     the check's spread differences give the bits of a plain oracle, and
//     the estimates' portable exp and log lie within 1 ulp of long double;
//   - the grid rules' laying ends on any singularities, heights and lengths
//     (a panel budget caps its work), and what it lays is well formed: no
//     more panels than the budget, edges that never fall and are never NaN,
//     a ray's panels at non-decreasing t with lengths >= 0.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include <immintrin.h>
#include <sleef.h>

#include "columns/column_member.hpp"
#include "columns/column_rule.hpp"
#include "vecmath/member_tables.hpp"
#include "vecmath/node_tables.hpp"
#include "columns/scratch.hpp"
#include "contour/bessel.hpp"
#include "grid/grid_estimate.hpp"
#include "vecmath/portable_elementary.hpp"
#include "grid/rule_laying.hpp"
#include "single_point/field_point.hpp"
#include "single_point/kernel.hpp"
#include "single_point/point_plan.hpp"
#include "vecmath/field_grid_tables.hpp"
#include "vecmath/fma_emulation.hpp"
#include "vecmath/grid_tables.hpp"
#include "vecmath/isa_sse2.hpp"

namespace {

using cplx = std::complex<double>;

// ------------------------------------------------------------ work caps
//
// The entries bound the work of an input by its own controls: a point by its
// Gauss length n and its bisection budget depth (clamped at 128 levels), a
// column by a node budget derived from the memory limit and by its member
// count.  A fuzzer needs each input to be cheap, so the caps here are small;
// larger values only repeat the same code paths with more work: each level
// of bisection is the same function on half the interval, every extra node of
// a column goes through the same loop, and every further group of four
// members through the same kernel.
//
// Point: at most 17 head segments, one tail and 2 x 90 ray panels, each an
// adaptive segment of about 4 * 2^depth * n integrand calls when it never
// converges (a NaN rtol); n * 2^depth <= 32 keeps the worst input to some
// 25 000 kernel calls.  Negative depths cost nothing and are fed as they are.
constexpr int KV_FUZZ_MAX_N = 8;
constexpr int KV_FUZZ_MAX_DEPTH = 12;
constexpr int KV_FUZZ_POINT_WORK = 32;  // n * 2^depth
// Column: the node budget the entry would derive from the memory limit,
// replaced by a small one; over-budget columns are refused as the entry does.
// 4096 nodes are 64 blocks of the member kernel.
constexpr std::size_t KV_FUZZ_MAX_NODES = 4096;
// Up to nine members: two full groups of four and a remainder.
constexpr int KV_FUZZ_MAX_MEMBERS = 9;

// ------------------------------------------------------------ decoding

// Reads the input front to back; past its end every read gives zero bytes.
struct Bytes {
    const std::uint8_t* p;
    std::size_t n;

    std::uint8_t u8() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }

    std::uint64_t u64() {
        std::uint64_t v = 0;
        for (int k = 0; k < 8; ++k) v |= static_cast<std::uint64_t>(u8()) << (8 * k);
        return v;
    }

    // A tag byte chooses how the value is made:
    //   0..63     a value from the table below (edges of the double range and
    //             of the numerics' own thresholds),
    //   64..159   an int16 over 64 scaled by 2^(tag - 112): ordinary sizes
    //             from about 1e-17 to 1e17, both signs,
    //   160..255  eight raw little-endian bytes: any bit pattern, NaN
    //             payloads and subnormals included.
    double real() {
        static const double table[] = {
            0.0, -0.0, 1.0, -1.0, 0.5, 2.0, 1.5, 10.0,
            std::numeric_limits<double>::quiet_NaN(),
            -std::numeric_limits<double>::quiet_NaN(),
            std::numeric_limits<double>::infinity(),
            -std::numeric_limits<double>::infinity(),
            std::numeric_limits<double>::min(),
            std::numeric_limits<double>::denorm_min(),
            -std::numeric_limits<double>::denorm_min(),
            std::numeric_limits<double>::max(),
            -std::numeric_limits<double>::max(),
            std::numeric_limits<double>::epsilon(),
            1e-300, 1e300, 1e-12, 1e12, 1e-6, 1e6,
            3.141592653589793, 6.283185307179586, 60.0, 746.0, -746.0, 0.3, 1e-10, 25.0,
            8.0, 0.7071067811865476, 1e-308, 1e308, 4.9e-324, 2.2250738585072009e-308,
            0.577350269189626, -0.577350269189626, 0.1, -0.1, 1e-3, 1e3, 1e-20, 1e20,
            // the dead-range floor: its negligibility margin, cut margin,
            // head and cut multiples, a dense medium's wavenumber, a deep source
            40.0, 1.25, 1.1, 2.2, 3.3, 3.9, -10.0, 0.02,
        };
        constexpr int count = sizeof(table) / sizeof(table[0]);
        const std::uint8_t tag = u8();
        if (tag < 64) return table[tag % count];
        if (tag < 160) {
            const std::int16_t v = static_cast<std::int16_t>(u8() | (u8() << 8));
            return std::ldexp(static_cast<double>(v) / 64.0, static_cast<int>(tag) - 112);
        }
        const std::uint64_t bits = u64();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }

    int count(int max) { return 1 + u8() % max; }
};

// ------------------------------------------------------------ entry checks

// The check both entries make on every source/observer pair, the height test
// first (a NaN height fails it), then the distance test (a NaN rho passes).
bool point_allowed(double z, double zp, double rho) {
    if (!(z >= 0.0 && zp <= 0.0)) return false;
    if (rho < 0.0 || (z - zp) + rho <= 0.0) return false;
    return true;
}

// ------------------------------------------------------------ findings

bool same_bits(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    std::uint64_t x, y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x == y;
}

bool same_rows(const std::vector<cplx>& a, const std::vector<cplx>& b, std::size_t& at) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_bits(a[i].real(), b[i].real()) || !same_bits(a[i].imag(), b[i].imag())) {
            at = i;
            return false;
        }
    }
    return true;
}

[[noreturn]] void finding(const char* what, std::size_t at, const cplx& want, const cplx& got) {
    std::fprintf(stderr, "FINDING: %s (value %zu: expected (%a, %a), got (%a, %a))\n", what, at,
                 want.real(), want.imag(), got.real(), got.imag());
    std::abort();
}

// ------------------------------------------------------------ point path

void fuzz_point(Bytes& in) {
    const double k_p = in.real();
    const double km_re = in.real(), km_im = in.real();
    const cplx k_m(km_re, km_im);
    const double rho = in.real(), z = in.real(), zp = in.real();
    const double rtol = in.real(), lam_mult = in.real(), detour = in.real();
    const std::uint8_t d = in.u8();
    const int n = in.count(KV_FUZZ_MAX_N);
    // Exactly n nodes and weights on the heap, so a read past the rule is seen.
    std::vector<double> gx(n), gw(n);
    for (int k = 0; k < n; ++k) gx[k] = in.real();
    for (int k = 0; k < n; ++k) gw[k] = in.real();
    // the low part of a double-double rho for the field integrals (0 when
    // the input ends here)
    const double rho_lo = in.real();
    if (!point_allowed(z, zp, rho)) return;

    int depth;
    if (d >= 248) {
        static const int negative[] = {-1, -2, -64, -128, -129, -1000, -2147483647 - 1, -7};
        depth = negative[d - 248];
    } else {
        depth = d % (KV_FUZZ_MAX_DEPTH + 1);
        while (depth > 0 && (n << depth) > KV_FUZZ_POINT_WORK) --depth;
    }
    cplx out[6];
    kv680::six_at_point(k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx.data(), gw.data(),
                        n, out);
    cplx fields[kv680::DipoleFamily::N];
    kv_contour::NoWatch none;
    kv680::fields_at_point<kv680::DipoleFamily>(k_p, k_m, rho, z, zp, rtol, lam_mult, depth,
                                                detour, gx.data(), gw.data(), n, fields, none,
                                                rho_lo);
}

// ------------------------------------------------------------ column path

void fuzz_column(Bytes& in) {
    const double k_p = in.real();
    const double km_re = in.real(), km_im = in.real();
    const cplx k_m(km_re, km_im);
    const double lam_mult = in.real(), detour = in.real();
    const int p = in.u8() % 21;  // the entry refuses p outside 0..20
    const int m = in.count(KV_FUZZ_MAX_N);
    std::vector<double> gx(m), gw(m);
    for (int k = 0; k < m; ++k) gx[k] = in.real();
    for (int k = 0; k < m; ++k) gw[k] = in.real();
    const double rho = in.real();
    const int count = in.count(KV_FUZZ_MAX_MEMBERS);
    std::vector<double> z(count), zp(count);
    for (int j = 0; j < count; ++j) {
        z[j] = in.real();
        zp[j] = in.real();
    }
    for (int j = 0; j < count; ++j) {
        if (!point_allowed(z[j], zp[j], rho)) return;
    }

    // The column's smallest vertical separation, as the entry takes it.
    double h_min = z[0] - zp[0];
    for (int j = 1; j < count; ++j) {
        const double h = z[j] - zp[j];
        h_min = h < h_min ? h : h_min;
    }
    kv899::ColumnInputs inputs{rho, k_p, k_m, h_min, lam_mult, p, detour, gx.data(), gw.data(), m};
    inputs.dead_floor = kv899::column_dead_floor(inputs, z.data(), zp.data(), z.size());
    std::vector<double> seeds;
    const kv899::RuleSize size = kv899::column_rule_size(inputs, KV_FUZZ_MAX_NODES, seeds);
    // too_large: the entry raises MemoryError; undefined: NaN rows, no rule.
    if (size.status != kv899::RuleStatus::ok) return;

    kv899::Scratch s{};
    kv899::column_rule(inputs, s, size.nodes);
    if (s.size() != size.nodes) {
        std::fprintf(stderr, "FINDING: column rule has %zu nodes, its size was %zu\n",
                     s.size(), size.nodes);
        std::abort();
    }
    kv899::column_factors(cplx(k_p, 0.0), k_m, s);
    const std::size_t N = s.size();
    const kv899::MemberTables tables = kv899::member_tables(s, N);

    // Reference: the scalar path, all members in one call.
    const std::size_t rows = 6 * static_cast<std::size_t>(count);
    std::vector<cplx> want(rows), got(rows);
    kv899::members_kernel(kv899::SimdPath::scalar)(tables, z.data(), zp.data(), count,
                                                   want.data());
    std::size_t at = 0;

    // Grouping: each member alone, on the scalar path.
    for (int j = 0; j < count; ++j) {
        kv899::members_kernel(kv899::SimdPath::scalar)(tables, &z[j], &zp[j], 1,
                                                       got.data() + 6 * j);
    }
    if (!same_rows(want, got, at)) {
        finding("a member alone differs from the member in a group", at, want[at], got[at]);
    }

    // The rule and its factor tables built on every path the CPU runs.
    const kv899::SimdPath paths[] = {kv899::SimdPath::sse2, kv899::SimdPath::avx,
                                     kv899::SimdPath::avx512};
    kv899::Scratch ref{}, alt{};
    kv899::column_rule(inputs, ref, size.nodes, 1, &kv899::node_kernels(kv899::SimdPath::scalar));
    kv899::column_factors(cplx(k_p, 0.0), k_m, ref, 1, &kv899::node_kernels(kv899::SimdPath::scalar));
    for (const kv899::SimdPath path : paths) {
        if (!kv899::simd_available(path)) continue;
        kv899::column_rule(inputs, alt, size.nodes, 1, &kv899::node_kernels(path));
        kv899::column_factors(cplx(k_p, 0.0), k_m, alt, 1, &kv899::node_kernels(path));
        const kv899::Plane* a[] = {&ref.lam_re, &ref.lam_im, &ref.w_re, &ref.w_im,
                                          &ref.gp_re,  &ref.gp_im,  &ref.gm_re, &ref.gm_im,
                                          &ref.coef_re, &ref.coef_im};
        const kv899::Plane* b[] = {&alt.lam_re, &alt.lam_im, &alt.w_re, &alt.w_im,
                                          &alt.gp_re,  &alt.gp_im,  &alt.gm_re, &alt.gm_im,
                                          &alt.coef_re, &alt.coef_im};
        for (int t = 0; t < 10; ++t) {
            const std::size_t len = t < 8 ? N : 6 * N;
            for (std::size_t i = 0; i < len; ++i) {
                if (!same_bits((*a[t])[i], (*b[t])[i])) {
                    std::fprintf(stderr, "vector path %s, table %d\n", kv899::simd_path_name(path), t);
                    finding("a rule table differs from the scalar path's", i,
                            cplx((*a[t])[i], 0.0), cplx((*b[t])[i], 0.0));
                }
            }
        }
    }

    // Every vector path the CPU runs, all members in one call.
    for (const kv899::SimdPath path : paths) {
        if (!kv899::simd_available(path)) continue;
        std::fill(got.begin(), got.end(), cplx(0.0, 0.0));
        kv899::members_kernel(path)(tables, z.data(), zp.data(), count, got.data());
        if (!same_rows(want, got, at)) {
            std::fprintf(stderr, "vector path %s\n", kv899::simd_path_name(path));
            finding("a vector path differs from the scalar path", at, want[at], got[at]);
        }
    }
    // Both avx kernels, whichever the dispatch picks on this CPU: the fused
    // multiply-adds emulated and (when the CPU has FMA) in hardware.
    if (kv899::simd_available(kv899::SimdPath::avx)) {
        __builtin_cpu_init();
        const bool fma = __builtin_cpu_supports("fma");
        for (int k = 0; k < (fma ? 2 : 1); ++k) {
            std::fill(got.begin(), got.end(), cplx(0.0, 0.0));
            (k == 0 ? kv899::isa::members_avx : kv899::isa::members_avx_fma)(
                tables, z.data(), zp.data(), count, got.data());
            if (!same_rows(want, got, at)) {
                std::fprintf(stderr, "avx kernel %s\n", k == 0 ? "emulated fma" : "hardware fma");
                finding("an avx kernel differs from the scalar path", at, want[at], got[at]);
            }
        }
    }
    // the scalar kernel with the C library's fma (the scalar path takes the
    // inline FMA instruction where the CPU has one)
    std::fill(got.begin(), got.end(), cplx(0.0, 0.0));
    kv899::isa::members_scalar(tables, z.data(), zp.data(), count, got.data());
    if (!same_rows(want, got, at)) {
        finding("the scalar kernel with the C library's fma differs", at, want[at], got[at]);
    }
}

// ------------------------------------------------------------ node kernels

void fuzz_phases(const std::vector<double>& g, const std::vector<double>& phi);

// Up to 19 arguments (two AVX-512 vectors and a remainder) of every node
// kernel, compared lane by lane with the scalar path and with the batch
// path's one-node functions.  The double-double forms take c as the low
// parts: any double, hostile ones included (a NaN or infinite low part, a
// huge phase whose splits overflow), where a real low part is below an ulp.
constexpr int KV_FUZZ_NODE_KERNELS = 16;

void fuzz_nodes(Bytes& in) {
    const int n = in.count(19);
    std::vector<double> a(n), b(n), c(n), d(n);
    for (int i = 0; i < n; ++i) {
        a[i] = in.real();
        b[i] = in.real();
        c[i] = in.real();
        d[i] = in.real();
    }
    const std::size_t un = static_cast<std::size_t>(n);
    fuzz_phases(a, b);
    // out[kernel][part][i]
    auto run = [&](const kv899::NodeKernels& k, std::vector<double> (&o)[KV_FUZZ_NODE_KERNELS][4]) {
        for (auto& kernel : o) {
            for (auto& part : kernel) part.assign(un, 0.0);
        }
        for (int op = 0; op < 5; ++op) {
            k.elementary(op, a.data(), b.data(), c.data(), d.data(), un, o[op][0].data(),
                         o[op][1].data(), o[op][2].data(), o[op][3].data());
        }
        k.j0(a.data(), b.data(), un, o[5][0].data(), o[5][1].data(), o[5][2].data(),
             o[5][3].data(), nullptr);
        k.j0(a.data(), b.data(), un, o[6][0].data(), o[6][1].data(), nullptr, nullptr, nullptr);
        std::vector<unsigned char> done(un);
        k.hankel1(a.data(), b.data(), un, o[7][0].data(), o[7][1].data(), done.data(), nullptr);
        for (std::size_t i = 0; i < un; ++i) o[7][2][i] = done[i];
        // double-double phases: J0 (with J1/z) and H0^(1) with low parts c
        k.j0(a.data(), b.data(), un, o[9][0].data(), o[9][1].data(), o[9][2].data(),
             o[9][3].data(), c.data());
        k.hankel1(a.data(), b.data(), un, o[10][0].data(), o[10][1].data(), done.data(),
                  c.data());
        for (std::size_t i = 0; i < un; ++i) o[10][2][i] = done[i];
        // the batch kernel at nodes (a, b), rho = d[0], heights |c[0]| and -|d[n-1]|,
        // with J0 and low parts c; the spectral factors alone with the height
        // factor's exponent in double-double too; and the dipole's kernel so,
        // with weights w0 = b + id, w1 = d + ia.  Components 0 and the last
        // are kept, to bound the work.
        {
            const cplx km(c[0], d[0]);
            const double kpv = a[0] < 0.0 ? -a[0] : a[0];
            const cplx kp2 = cplx(kpv, 0.0) * cplx(kpv, 0.0), km2 = km * km;
            kv899::PointNodeMedia pm{{{kpv, 0.0}, {km.real(), km.imag()},
                                      {kp2.real(), kp2.imag()}, {km2.real(), km2.imag()}},
                                     std::fabs(c[0]), -std::fabs(d[un - 1])};
            std::vector<double> fr(6 * un), fi(6 * un);
            const auto keep = [&](int slot, std::size_t last) {
                for (std::size_t i = 0; i < un; ++i) {
                    o[slot][0][i] = fr[i];
                    o[slot][1][i] = fi[i];
                    o[slot][2][i] = fr[last * un + i];
                    o[slot][3][i] = fi[last * un + i];
                }
            };
            k.point_nodes(pm, d[0], true, a.data(), b.data(), c.data(), un, fr.data(), fi.data());
            keep(11, 5);
            pm.height_dd = true;
            k.point_nodes(pm, d[0], false, a.data(), b.data(), c.data(), un, fr.data(), fi.data());
            keep(14, 5);
            k.dipole_nodes(pm, d[0], a.data(), b.data(), c.data(), b.data(), d.data(), d.data(),
                           a.data(), un, fr.data(), fi.data());
            keep(15, 4);
        }
        // column head and tail nodes from parameters a, weights b, low parts c,
        // rho = d[0], head end |d[1]| and bow height c[0]
        {
            const double L = d[un > 1 ? 1 : 0], delta = c[0];
            const kv899::RuleNodes rh{a.data(), b.data(), o[12][0].data(), o[12][1].data(),
                                      o[12][2].data(), o[12][3].data(), un, c.data()};
            k.head(rh, L, delta, (3.141592653589793 / L) * delta, d[0]);
            std::vector<double> tr(un), ti(un);
            const kv899::RuleNodes rt{a.data(), b.data(), tr.data(), ti.data(),
                                      o[13][0].data(), o[13][1].data(), un, c.data()};
            k.tail(rt, d[0]);
            for (std::size_t i = 0; i < un; ++i) {
                o[13][2][i] = tr[i];
                o[13][3][i] = ti[i];
            }
        }
        // the column factors of nodes (a, b) with weights (c, d), media from
        // the first argument
        const cplx k_m(c[0], d[0]), kp(a[0] < 0.0 ? -a[0] : a[0], 0.0);
        const cplx kp2 = kp * kp, km2 = k_m * k_m;
        const kv899::FactorMedia md{{kp.real(), 0.0}, {k_m.real(), k_m.imag()},
                                    {kp2.real(), kp2.imag()}, {km2.real(), km2.imag()}};
        std::vector<double> coef_re(6 * un), coef_im(6 * un);
        k.factors(md, kv899::FactorNodes{a.data(), b.data(), c.data(), d.data(), un},
                  kv899::FactorOut{o[8][0].data(), o[8][1].data(), o[8][2].data(),
                                   o[8][3].data(), coef_re.data(), coef_im.data(), un});
        for (std::size_t i = 0; i < 6 * un; ++i) {
            o[8][0].push_back(coef_re[i]);
            o[8][1].push_back(coef_im[i]);
        }
    };
    static std::vector<double> want[KV_FUZZ_NODE_KERNELS][4], got[KV_FUZZ_NODE_KERNELS][4];
    run(kv899::node_kernels(kv899::SimdPath::scalar), want);
    const kv899::SimdPath paths[] = {kv899::SimdPath::sse2, kv899::SimdPath::avx,
                                     kv899::SimdPath::avx512};
    for (const kv899::SimdPath path : paths) {
        if (!kv899::simd_available(path)) continue;
        run(kv899::node_kernels(path), got);
        for (int k = 0; k < KV_FUZZ_NODE_KERNELS; ++k) {
            for (int p = 0; p < 4; ++p) {
                for (std::size_t i = 0; i < want[k][p].size(); ++i) {
                    if (!same_bits(want[k][p][i], got[k][p][i])) {
                        std::fprintf(stderr, "vector path %s, node kernel %d, part %d\n",
                                     kv899::simd_path_name(path), k, p);
                        finding("a node kernel differs from the scalar path", i,
                                cplx(want[k][p][i], 0.0), cplx(got[k][p][i], 0.0));
                    }
                }
            }
        }
    }
    // The batch path's one-node functions are one lane of the same kernels.
    for (std::size_t i = 0; i < un; ++i) {
        const cplx j0 = kv_contour::bessel_j0(cplx(a[i], b[i]));
        if (!same_bits(j0.real(), want[6][0][i]) || !same_bits(j0.imag(), want[6][1][i])) {
            finding("the batch J0 differs from a vector lane", i, cplx(want[6][0][i], want[6][1][i]), j0);
        }
        if (want[7][2][i] != 0.0) {
            const cplx h = kv680::hankel0(1, cplx(a[i], b[i]));
            if (!same_bits(h.real(), want[7][0][i]) || !same_bits(h.imag(), want[7][1][i])) {
                finding("the batch H0^(1) differs from a vector lane", i,
                        cplx(want[7][0][i], want[7][1][i]), h);
            }
        }
        // with the low part of a double-double phase
        double j[2];
        kv899::j_one<false>(a[i], b[i], j, nullptr, &c[i]);
        if (!same_bits(j[0], want[9][0][i]) || !same_bits(j[1], want[9][1][i])) {
            finding("the batch J0 of a double-double phase differs from a vector lane", i,
                    cplx(want[9][0][i], want[9][1][i]), cplx(j[0], j[1]));
        }
        if (want[10][2][i] != 0.0) {
            const cplx h = kv680::hankel0(1, cplx(a[i], b[i]), &c[i]);
            if (!same_bits(h.real(), want[10][0][i]) || !same_bits(h.imag(), want[10][1][i])) {
                finding("the batch H0^(1) of a double-double phase differs from a vector lane", i,
                        cplx(want[10][0][i], want[10][1][i]), h);
            }
        }
        {
            const cplx km(c[0], d[0]);
            const kv680::PointMedia media =
                kv680::make_media(a[0] < 0.0 ? -a[0] : a[0], km, std::fabs(c[0]),
                                  -std::fabs(d[un - 1]));
            cplx P[6];
            kv680::point_factors(media, cplx(a[i], b[i]), P, &c[i], true);
            const bool same = same_bits(P[0].real(), want[14][0][i]) &&
                              same_bits(P[0].imag(), want[14][1][i]) &&
                              same_bits(P[5].real(), want[14][2][i]) &&
                              same_bits(P[5].imag(), want[14][3][i]);
            if (!same) {
                finding("the batch factors with a double-double height factor differ from a "
                        "vector lane", i, cplx(want[14][0][i], want[14][1][i]), P[0]);
            }
        }
        const cplx kp(a[0] < 0.0 ? -a[0] : a[0], 0.0);
        const cplx g = kv680::decay_constant(cplx(a[i], b[i]), kp);
        if (!same_bits(g.real(), want[8][0][i]) || !same_bits(g.imag(), want[8][1][i])) {
            finding("the batch decay constant differs from a vector lane", i,
                    cplx(want[8][0][i], want[8][1][i]), g);
        }
    }
}

// ------------------------------------------------------------ grid kernels

// The CPU's own fused multiply-add (only called when it has one).
__attribute__((target("fma"))) double hardware_fma(double a, double b, double c) {
    return _mm_cvtsd_f64(_mm_fmadd_sd(_mm_set_sd(a), _mm_set_sd(b), _mm_set_sd(c)));
}

// A product of up to 9 rows x 40 nodes x 20 (40) columns of arbitrary values,
// with real or complex weights,
// through every product kernel, packed as the engine packs it, against the
// oracle; then the emulated fused multiply-add on triples of the same
// values against the hardware; then the heights of up to 19 nodes at up to
// 3 x 3 heights on every path against the scalar path.
void fuzz_grid(Bytes& in) {
    // complex weights when the mode byte says so: W holds (Re, Im) per node
    // and the columns come in (Re H, Im H) pairs; with depths, every 24
    // columns (a whole number of panels on every path) sum their own first
    // nodes only
    const std::uint8_t flags = in.u8();
    const bool cw = flags & 1;
    const bool deep = flags & 2;
    const std::size_t rows = static_cast<std::size_t>(in.count(9));
    const std::size_t K = static_cast<std::size_t>(in.count(40));
    const std::size_t cols = static_cast<std::size_t>(in.count(20)) * (cw ? 2 : 1) * (deep ? 3 : 1);
    const std::size_t KW = cw ? 2 * K : K;
    std::vector<double> W(rows * KW), H(K * cols);
    for (double& x : W) x = in.real();
    for (double& x : H) x = in.real();
    std::vector<std::size_t> group_depth((cols + 23) / 24, K);
    if (deep) {
        for (std::size_t& d : group_depth) d = static_cast<std::size_t>(in.u8()) % (K + 2);
    }
    std::vector<cplx> want(rows * cols);
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t c = 0; c < cols; ++c) {
            double acc = 0.0;
            const std::size_t depth = std::min(K, group_depth[c / 24]);
            for (std::size_t k = 0; k < depth; ++k) {
                if (!cw) {
                    acc = std::fma(W[i * KW + k], H[k * cols + c], acc);
                    continue;
                }
                // Re: + Re W Re H, + Im W (-Im H); Im: + Re W Im H, + Im W Re H
                const double other = c % 2 == 0 ? -H[k * cols + c + 1] : H[k * cols + c - 1];
                acc = std::fma(W[i * KW + 2 * k], H[k * cols + c], acc);
                acc = std::fma(W[i * KW + 2 * k + 1], other, acc);
            }
            want[i * cols + c] = cplx(acc, 0.0);
        }
    }
    auto check = [&](void (*product)(const kv899::ProductBlock&), std::size_t mr, std::size_t pw,
                     const char* name) {
        const std::size_t groups = (rows + mr - 1) / mr, panels = (cols + pw - 1) / pw;
        const std::size_t ws = cw ? 2 * mr : mr;
        std::vector<double> wp(groups * K * ws, 0.0), hp(panels * K * pw, 0.0);
        std::vector<double> acc(groups * mr * panels * pw), out(rows * cols);
        for (std::size_t i = 0; i < rows; ++i) {
            for (std::size_t k = 0; k < K; ++k) {
                double* at = &wp[((i / mr) * K + k) * ws + i % mr];
                if (!cw) {
                    at[0] = W[i * KW + k];
                } else {
                    at[0] = W[i * KW + 2 * k];
                    at[mr] = W[i * KW + 2 * k + 1];
                }
            }
        }
        for (std::size_t k = 0; k < K; ++k) {
            for (std::size_t c = 0; c < cols; ++c) hp[((c / pw) * K + k) * pw + c % pw] = H[k * cols + c];
        }
        std::vector<std::size_t> panel_depth(panels);
        for (std::size_t p = 0; p < panels; ++p) panel_depth[p] = group_depth[p * pw / 24];
        product(kv899::ProductBlock{wp.data(), hp.data(), K, groups, panels, rows, cols,
                                    out.data(), cols, acc.data(), cw,
                                    deep ? panel_depth.data() : nullptr});
        for (std::size_t i = 0; i < rows * cols; ++i) {
            if (!same_bits(out[i], want[i].real())) {
                std::fprintf(stderr, "grid product %s%s\n", name, cw ? ", complex weights" : "");
                finding("a grid product differs from the fma oracle", i, want[i], cplx(out[i], 0.0));
            }
        }
    };
    const kv899::SimdPath paths[] = {kv899::SimdPath::scalar, kv899::SimdPath::sse2,
                                     kv899::SimdPath::avx, kv899::SimdPath::avx512};
    for (const kv899::SimdPath path : paths) {
        if (!kv899::simd_available(path)) continue;
        const kv899::GridKernels& g = kv899::grid_kernels(path);
        check(g.product, g.mr, g.pw, kv899::simd_path_name(path));
    }
    if (kv899::simd_available(kv899::SimdPath::avx)) {
        // the FMA-less avx variant, which a CPU with FMA never picks
        check(kv899::isa::grid_avx.product, kv899::isa::grid_avx.mr, kv899::isa::grid_avx.pw,
              "avx without FMA");
    }

    // emulated FMA on triples (w, h, the next w) against the hardware
    __builtin_cpu_init();
    const bool has_fma = __builtin_cpu_supports("fma");
    for (std::size_t i = 0; i + 1 < W.size() && i < H.size(); i += 2) {
        const double a[2] = {W[i], W[i + 1]}, b[2] = {H[i], H[i + 1 < H.size() ? i + 1 : i]};
        const double c[2] = {W[W.size() - 1 - i], H[H.size() - 1 - i]};
        double got[2];
        kv899::IsaSse2::store(got, kv899::fma_emulated<kv899::IsaSse2>(
                                       kv899::IsaSse2::load(a), kv899::IsaSse2::load(b),
                                       kv899::IsaSse2::load(c)));
        for (int l = 0; l < 2; ++l) {
            const double ref = has_fma ? hardware_fma(a[l], b[l], c[l]) : std::fma(a[l], b[l], c[l]);
            if (!same_bits(got[l], ref)) {
                std::fprintf(stderr, "fma(%a, %a, %a)\n", a[l], b[l], c[l]);
                finding("the emulated fma differs from the hardware", i + l, cplx(ref, 0.0),
                        cplx(got[l], 0.0));
            }
        }
    }

    // heights: nodes from the product's values
    const std::size_t n = std::min<std::size_t>(19, W.size());
    const std::size_t nz = 1 + n % 3, nzp = 1 + (n / 3) % 3;
    std::vector<double> gp_re(n), gp_im(n), gm_re(n), gm_im(n), co_re(6 * n), co_im(6 * n);
    for (std::size_t q = 0; q < n; ++q) {
        gp_re[q] = W[q];
        gp_im[q] = H[q % H.size()];
        gm_re[q] = W[(q + 1) % W.size()];
        gm_im[q] = H[(q + 2) % H.size()];
        for (std::size_t k = 0; k < 6; ++k) {
            co_re[k * n + q] = W[(q + k) % W.size()];
            co_im[k * n + q] = H[(q + 3 * k) % H.size()];
        }
    }
    double z[3], zp[3];
    for (std::size_t j = 0; j < 3; ++j) {
        z[j] = std::fabs(H[(5 * j) % H.size()]);
        zp[j] = -std::fabs(W[(7 * j) % W.size()]);
    }
    const std::size_t pairs = nz * nzp;
    // depths per pair (both of 2t, 2t + 1 alike, as the engine couples them):
    // rows from a pair's depth on need not be written, so they are compared
    // only below it
    std::vector<std::size_t> pair_depth(pairs, n);
    if (deep) {
        for (std::size_t jl = 0; jl < pairs; jl += 2) {
            const std::size_t d = static_cast<std::size_t>(in.u8()) % (n + 2);
            pair_depth[jl] = d;
            if (jl + 1 < pairs) pair_depth[jl + 1] = d;
        }
    }
    auto heights = [&](const kv899::GridKernels& g, std::size_t jl0) {
        const std::size_t Kh = n;
        const std::size_t panels = (12 * (pairs - jl0) + g.pw - 1) / g.pw;
        std::vector<double> h(panels * Kh * g.pw, 0.0);
        std::vector<double> work(kv899::height_work(pairs - jl0, nzp));
        g.heights(kv899::HeightBlock{gp_re.data(), gp_im.data(), gm_re.data(), gm_im.data(),
                                     co_re.data(), co_im.data(), n, 0, n, z, zp, nzp, jl0,
                                     pairs, h.data(), Kh, g.pw, work.data(),
                                     deep ? pair_depth.data() : nullptr});
        // unpacked: H'[k][c], 0 past the column's pair's depth
        std::vector<double> flat(Kh * 12 * (pairs - jl0));
        for (std::size_t k = 0; k < Kh; ++k) {
            for (std::size_t c = 0; c < 12 * (pairs - jl0); ++c) {
                const bool wanted = k < pair_depth[jl0 + c / 12];
                flat[k * 12 * (pairs - jl0) + c] =
                    wanted ? h[((c / g.pw) * Kh + k) * g.pw + c % g.pw] : 0.0;
            }
        }
        return flat;
    };
    // the grid's J0 of real arguments (the product's values and the heights'
    // as arguments, any bit pattern): every path the scalar path's bits, NaN
    // for an infinite argument, and within 1e-15 of the envelope of the long
    // double oracle where that oracle is good to a tenth of it: up to 250
    // and from 1000 to 2000 (between, libstdc++'s long double J0 errs by up
    // to 2.6e-15 of the envelope against mpmath; beyond, its error grows;
    // tests/test_grid_engine.py checks against mpmath)
    {
        std::vector<double> xs(W.begin(), W.end());
        xs.insert(xs.end(), H.begin(), H.end());
        const std::size_t nx = xs.size();
        std::vector<double> ref(nx), got(nx);
        kv899::grid_kernels(kv899::SimdPath::scalar).j0_real(xs.data(), nx, ref.data());
        for (const kv899::SimdPath path : paths) {
            if (!kv899::simd_available(path)) continue;
            kv899::grid_kernels(path).j0_real(xs.data(), nx, got.data());
            for (std::size_t i = 0; i < nx; ++i) {
                if (!same_bits(ref[i], got[i])) {
                    std::fprintf(stderr, "grid J0 %s at %a\n", kv899::simd_path_name(path), xs[i]);
                    finding("the grid J0 differs from the scalar path", i, cplx(ref[i], 0.0),
                            cplx(got[i], 0.0));
                }
            }
        }
        for (std::size_t i = 0; i < nx; ++i) {
            const double x = std::fabs(xs[i]);
            if (!(x <= 2000.0)) {
                if (!std::isnan(ref[i]) && std::isinf(x)) {
                    finding("the grid J0 of an infinite argument is not NaN", i, cplx(0.0, 0.0),
                            cplx(ref[i], 0.0));
                }
                continue;
            }
            if (x > 250.0 && x < 1000.0) continue;
            const long double want = std::cyl_bessel_j(0.0L, static_cast<long double>(x));
            const double envelope = x < 8.0 ? 1.0 : std::sqrt(8.0 / x);
            if (std::fabs(static_cast<long double>(ref[i]) - want) > 1e-15L * envelope) {
                std::fprintf(stderr, "grid J0(%a) = %a, oracle %La\n", x, ref[i], want);
                finding("the grid J0 is off the oracle", i, cplx(static_cast<double>(want), 0.0),
                        cplx(ref[i], 0.0));
            }
        }
    }

    // the field grid's J0 and J1(x)/x of real arguments (the same
    // arguments): every path the scalar path's bits, J0 those of the grid's
    // J0 away from 0, (1, 1/2) at 0, NaN for an infinite argument, and J1(x)/x
    // within a few 1e-16 of the envelope of the long double oracle up to 200
    // (beyond, the oracle's J1 strays: 5e-16 of the envelope by 500, 1.3e-15
    // by 1000, against mpmath; the tool's --check measures to 1e7)
    {
        std::vector<double> xs(W.begin(), W.end());
        xs.insert(xs.end(), H.begin(), H.end());
        const std::size_t nx = xs.size();
        std::vector<double> j0(nx), r0(nx), r1(nx), g0(nx), g1(nx);
        kv899::grid_kernels(kv899::SimdPath::scalar).j0_real(xs.data(), nx, j0.data());
        kv899::field_grid_kernels(kv899::SimdPath::scalar)
            .j0_j1x_real(xs.data(), nx, r0.data(), r1.data());
        for (const kv899::SimdPath path : paths) {
            if (!kv899::simd_available(path)) continue;
            kv899::field_grid_kernels(path).j0_j1x_real(xs.data(), nx, g0.data(), g1.data());
            for (std::size_t i = 0; i < nx; ++i) {
                if (!same_bits(r0[i], g0[i]) || !same_bits(r1[i], g1[i])) {
                    std::fprintf(stderr, "field grid J0, J1(x)/x %s at %a\n",
                                 kv899::simd_path_name(path), xs[i]);
                    finding("the field grid's J0 and J1(x)/x differ from the scalar path", i,
                            cplx(r0[i], r1[i]), cplx(g0[i], g1[i]));
                }
            }
        }
        for (std::size_t i = 0; i < nx; ++i) {
            const double x = std::fabs(xs[i]);
            if (x == 0.0 ? !(r0[i] == 1.0 && r1[i] == 0.5) : !same_bits(r0[i], j0[i])) {
                finding("the field grid's J0 is not the grid's J0", i, cplx(j0[i], 0.0),
                        cplx(r0[i], r1[i]));
            }
            if (!(x <= 200.0)) {
                if (std::isinf(x) && !(std::isnan(r0[i]) && std::isnan(r1[i]))) {
                    finding("the field grid's Bessel values of an infinite argument are not NaN",
                            i, cplx(0.0, 0.0), cplx(r0[i], r1[i]));
                }
                continue;
            }
            if (x == 0.0) continue;
            const long double want =
                std::cyl_bessel_j(1.0L, static_cast<long double>(x)) / static_cast<long double>(x);
            const double envelope = x < 8.0 ? 0.5 : std::sqrt(8.0 / x) / x;
            if (std::fabs(static_cast<long double>(r1[i]) - want) > 1e-15L * envelope) {
                std::fprintf(stderr, "field grid J1(%a)/x = %a, oracle %La\n", x, r1[i], want);
                finding("the field grid's J1(x)/x is off the oracle", i,
                        cplx(static_cast<double>(want), 0.0), cplx(r1[i], 0.0));
            }
        }
    }

    for (const std::size_t jl0 : {std::size_t{0}, pairs / 2}) {
        const std::vector<double> ref = heights(kv899::grid_kernels(kv899::SimdPath::scalar), jl0);
        for (const kv899::SimdPath path : paths) {
            if (!kv899::simd_available(path)) continue;
            const std::vector<double> got = heights(kv899::grid_kernels(path), jl0);
            for (std::size_t i = 0; i < ref.size(); ++i) {
                if (!same_bits(ref[i], got[i])) {
                    std::fprintf(stderr, "grid heights %s\n", kv899::simd_path_name(path));
                    finding("grid heights differ from the scalar path", i, cplx(ref[i], 0.0),
                            cplx(got[i], 0.0));
                }
            }
        }
    }
    // the field grid's heights over one and two of those coefficient planes
    // (the planes from the third on), panels of each path's width
    auto field_heights = [&](kv899::SimdPath path, std::size_t nc) {
        const std::size_t pw = kv899::grid_kernels(path).pw;
        const kv899::FieldGridKernels& f = kv899::field_grid_kernels(path);
        const std::size_t cols = 2 * nc * pairs;
        const std::size_t panels = (cols + pw - 1) / pw;
        std::vector<double> h(panels * n * pw, 0.0);
        std::vector<double> work(kv899::height_work(pairs, nzp));
        const kv899::HeightBlock hb{gp_re.data(), gp_im.data(), gm_re.data(), gm_im.data(),
                                    co_re.data() + 2 * n, co_im.data() + 2 * n, n, 0, n, z, zp,
                                    nzp, 0, pairs, h.data(), n, pw, work.data()};
        (nc == 1 ? f.heights1 : f.heights2)(hb);
        std::vector<double> flat(n * cols);
        for (std::size_t k = 0; k < n; ++k) {
            for (std::size_t c = 0; c < cols; ++c) {
                flat[k * cols + c] = h[((c / pw) * n + k) * pw + c % pw];
            }
        }
        return flat;
    };
    for (const std::size_t nc : {std::size_t{1}, std::size_t{2}}) {
        const std::vector<double> ref = field_heights(kv899::SimdPath::scalar, nc);
        for (const kv899::SimdPath path : paths) {
            if (!kv899::simd_available(path)) continue;
            const std::vector<double> got = field_heights(path, nc);
            for (std::size_t i = 0; i < ref.size(); ++i) {
                if (!same_bits(ref[i], got[i])) {
                    std::fprintf(stderr, "field grid heights %s, %zu planes\n",
                                 kv899::simd_path_name(path), nc);
                    finding("field grid heights differ from the scalar path", i,
                            cplx(ref[i], 0.0), cplx(got[i], 0.0));
                }
            }
        }
    }
    // the estimate's |v| and size of a row, max_n |v_n|: within 3 epsilon
    // of a long double oracle (a subnormal one within two of the smallest
    // subnormal), NaN and inf where the oracle has them; the unrolled
    // six-component size the bits of the general one
    const std::size_t nv = static_cast<std::size_t>(in.count(8));
    std::vector<cplx> v(nv);
    for (cplx& x : v) x = cplx(in.real(), in.real());
    // (at the top of the range the double may also overflow to inf)
    auto near_oracle = [](double got, long double want) {
        constexpr long double eps = std::numeric_limits<double>::epsilon();
        const long double top = std::numeric_limits<double>::max() * (1 - 4 * eps);
        if (std::isnan(want)) return std::isnan(got);
        if (std::isinf(want)) return got == std::numeric_limits<double>::infinity();
        if (want >= top && got == std::numeric_limits<double>::infinity()) return true;
        return std::fabs(static_cast<long double>(got) - want) <=
               std::max(3 * eps * want, 2.0L * std::numeric_limits<double>::denorm_min());
    };
    long double want_size = 0.0L;
    bool nan_row = false;
    for (std::size_t n = 0; n < nv; ++n) {
        const long double m = std::hypot(static_cast<long double>(v[n].real()),
                                         static_cast<long double>(v[n].imag()));
        if (!near_oracle(kv899::magnitude(v[n]), m)) {
            finding("grid estimate's |component|", n, cplx(static_cast<double>(m), 0.0),
                    cplx(kv899::magnitude(v[n]), 0.0));
        }
        if (std::isnan(m)) nan_row = true;
        want_size = n == 0 || m > want_size ? m : want_size;
    }
    const double got_size = kv899::largest_magnitude<0>(v.data(), 1, nv);
    if (!near_oracle(got_size, nan_row ? std::numeric_limits<long double>::quiet_NaN() : want_size)) {
        finding("grid estimate's row size", nv, cplx(static_cast<double>(want_size), 0.0),
                cplx(got_size, 0.0));
    }
    if (nv == 6 && !same_bits(got_size, kv899::largest_magnitude<6>(v.data(), 1, 6))) {
        finding("grid estimate's unrolled row size", nv, cplx(got_size, 0.0), cplx(0.0, 0.0));
    }
    // the check's differences along an axis, spread over it: the bits of a
    // plain oracle (every difference's magnitude, the largest number of
    // each kept row or height, the larger of the two kept values around
    // each position as a binary search finds them)
    {
        const std::size_t a = static_cast<std::size_t>(in.count(6));
        const std::size_t b = static_cast<std::size_t>(in.count(5));
        const std::size_t c = static_cast<std::size_t>(in.count(2));
        const std::size_t N = static_cast<std::size_t>(in.count(7));
        const int across = in.u8() & 1;
        std::vector<cplx> vals(a * b * c * N);
        for (cplx& x : vals) x = cplx(in.real(), in.real());
        // the kept axis: any increasing picks ending at its last index; the
        // other: its first (across 1) or last (across 0) one or two
        std::vector<std::int64_t> picks, ends;
        const std::size_t n = across == 1 ? a : b, m_other = across == 1 ? b : a;
        for (std::size_t k = 0; k < n; ++k) {
            if ((in.u8() & 1) || k + 1 == n) picks.push_back(static_cast<std::int64_t>(k));
        }
        const std::size_t two = std::min<std::size_t>(m_other, 1 + (in.u8() & 1));
        for (std::size_t k = 0; k < two; ++k) {
            ends.push_back(static_cast<std::int64_t>(across == 1 ? k : m_other - two + k));
        }
        const std::vector<std::int64_t>& ii = across == 1 ? picks : ends;
        const std::vector<std::int64_t>& jj = across == 1 ? ends : picks;
        const std::size_t p = ii.size(), q = jj.size();
        std::vector<cplx> check(p * q * c * N);
        for (cplx& x : check) x = cplx(in.real(), in.real());
        const std::vector<std::int64_t>& picked = picks;
        std::vector<double> kept(picked.size() * c), got(n * c);
        const std::int64_t s2 = static_cast<std::int64_t>(N), s1 = s2 * static_cast<std::int64_t>(c),
                           s0 = s1 * static_cast<std::int64_t>(b);
        const kv899::AxisDifferenceInputs ad{check.data(), vals.data(), s0, s1, s2, 1,
                                             ii.data(), p, jj.data(), q, c, N, across, n};
        kv899::axis_differences(ad, kept.data(), got.data());
        constexpr double nan = std::numeric_limits<double>::quiet_NaN();
        std::vector<double> best(picked.size() * c, nan);
        for (std::size_t u = 0; u < p; ++u)
            for (std::size_t w = 0; w < q; ++w)
                for (std::size_t l = 0; l < c; ++l) {
                    double d = 0.0;
                    bool any_nan = false;
                    for (std::size_t m = 0; m < N; ++m) {
                        const cplx x = check[((u * q + w) * c + l) * N + m];
                        const cplx y = vals[static_cast<std::size_t>(ii[u] * s0 + jj[w] * s1) + l * N + m];
                        const double e = kv899::magnitude(cplx(x.real() - y.real(), x.imag() - y.imag()));
                        any_nan = any_nan || std::isnan(e);
                        d = e > d ? e : d;
                    }
                    if (any_nan || !std::isfinite(d)) continue;
                    double& t = best[(across == 1 ? u : w) * c + l];
                    if (std::isnan(t) || d > t) t = d;
                }
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t r = std::min<std::size_t>(
                static_cast<std::size_t>(std::lower_bound(picked.begin(), picked.end(),
                                                          static_cast<std::int64_t>(k)) -
                                         picked.begin()),
                picked.size() - 1);
            const std::size_t lft = r > 0 ? r - 1 : 0;
            for (std::size_t l = 0; l < c; ++l) {
                const double x = best[lft * c + l], y = best[r * c + l];
                const double want = std::isnan(x) ? y : std::isnan(y) ? x : std::max(x, y);
                if (!same_bits(want, got[k * c + l])) {
                    finding("the check's spread differences", k * c + l, cplx(want, 0.0),
                            cplx(got[k * c + l], 0.0));
                }
            }
        }
    }
    // exp and log of the estimates' floors: SLEEF's deterministic forms
    // within 1 ulp of a long double oracle, inf, 0 and NaN where it has them
    {
        const double x = in.real();
        auto within = [](double got, long double want) {
            if (std::isnan(want)) return std::isnan(got);
            if (std::isinf(want) || want == 0.0L) return static_cast<long double>(got) == want;
            const long double m = std::fabs(want);
            if (m > std::numeric_limits<double>::max()) return std::isinf(got);
            const double ulp = std::nextafter(static_cast<double>(m), HUGE_VAL) - static_cast<double>(m);
            return std::fabs(static_cast<long double>(got) - want) <=
                   std::max<long double>(1.01L * ulp, std::numeric_limits<double>::denorm_min());
        };
        const double e = kv899::portable_exp(x), g = kv899::portable_log(x);
        if (!within(e, std::exp(static_cast<long double>(x)))) finding("portable exp", 0, cplx(x, 0.0), cplx(e, 0.0));
        if (!within(g, std::log(static_cast<long double>(x)))) finding("portable log", 0, cplx(x, 0.0), cplx(g, 0.0));
    }
}

// The member kernel's own 2^g and sin, cos of pi y / 2
// (vecmath/exp_sincos.hpp) on the same arguments (a as the exponent in
// octaves, b as the phase in quarter turns): every path gives the bits of
// the scalar path (both avx kernels, the fused multiply-adds emulated and in
// hardware, included); beyond |y| = 2^50 the phasor is the one at
// fmod(y, 4), bit for bit; they agree with SLEEF's exp2 (1 ulp) and sincospi
// (0.506 ulp, where SLEEF serves it) and with an extended-precision oracle
// (the x87 long double functions) to a few ulps; 2^g is +0 from -1075 down
// and +inf from 1024 up; a NaN argument gives a NaN and sin keeps the sign
// of a zero.
void fuzz_phases(const std::vector<double>& g, const std::vector<double>& phi) {
    const std::size_t n = g.size();
    std::vector<double> e(n), s(n), c(n), e2(n), s2(n), c2(n);
    kv899::phases_kernel(kv899::SimdPath::scalar)(g.data(), phi.data(), nullptr, n, e.data(), s.data(),
                                                  c.data());
    const kv899::SimdPath paths[] = {kv899::SimdPath::sse2, kv899::SimdPath::avx,
                                     kv899::SimdPath::avx512};
    for (const kv899::SimdPath path : paths) {
        if (!kv899::simd_available(path)) continue;
        kv899::phases_kernel(path)(g.data(), phi.data(), nullptr, n, e2.data(), s2.data(), c2.data());
        for (std::size_t i = 0; i < n; ++i) {
            if (!same_bits(e[i], e2[i]) || !same_bits(s[i], s2[i]) || !same_bits(c[i], c2[i])) {
                std::fprintf(stderr, "vector path %s, exp %a, phase %a\n",
                             kv899::simd_path_name(path), g[i], phi[i]);
                finding("a path's exp or sincos differs from the scalar path", i,
                        cplx(e[i], s[i]), cplx(e2[i], s2[i]));
            }
        }
    }
    // with low parts of the phases, as the member sums give them
    {
        std::vector<double> lo(n), e3(n), s3(n), c3(n);
        for (std::size_t i = 0; i < n; ++i) lo[i] = phi[i] * 0x1p-55;
        kv899::phases_kernel(kv899::SimdPath::scalar)(g.data(), phi.data(), lo.data(), n,
                                                      e3.data(), s3.data(), c3.data());
        for (const kv899::SimdPath path : paths) {
            if (!kv899::simd_available(path)) continue;
            kv899::phases_kernel(path)(g.data(), phi.data(), lo.data(), n, e2.data(), s2.data(),
                                       c2.data());
            for (std::size_t i = 0; i < n; ++i) {
                if (!same_bits(s3[i], s2[i]) || !same_bits(c3[i], c2[i])) {
                    finding("a path's phasor with a low part differs from the scalar path", i,
                            cplx(s3[i], c3[i]), cplx(s2[i], c2[i]));
                }
            }
        }
    }
    // both avx kernels: fused multiply-adds emulated and in hardware
    if (kv899::simd_available(kv899::SimdPath::avx)) {
        __builtin_cpu_init();
        const bool fma = __builtin_cpu_supports("fma");
        for (int k = 0; k < (fma ? 2 : 1); ++k) {
            (k == 0 ? kv899::isa::phases_avx : kv899::isa::phases_avx_fma)(
                g.data(), phi.data(), nullptr, n, e2.data(), s2.data(), c2.data());
            for (std::size_t i = 0; i < n; ++i) {
                if (!same_bits(e[i], e2[i]) || !same_bits(s[i], s2[i]) ||
                    !same_bits(c[i], c2[i])) {
                    std::fprintf(stderr, "avx kernel %s, exp %a, phase %a\n",
                                 k == 0 ? "emulated fma" : "hardware fma", g[i], phi[i]);
                    finding("an avx kernel's exp or sincos differs from the scalar path", i,
                            cplx(e[i], s[i]), cplx(e2[i], s2[i]));
                }
            }
        }
    }
    // the scalar kernel with the C library's fma
    kv899::isa::phases_scalar(g.data(), phi.data(), nullptr, n, e2.data(), s2.data(), c2.data());
    for (std::size_t i = 0; i < n; ++i) {
        if (!same_bits(e[i], e2[i]) || !same_bits(s[i], s2[i]) || !same_bits(c[i], c2[i])) {
            finding("the scalar exp or sincos with the C library's fma differs", i,
                    cplx(e[i], s[i]), cplx(e2[i], s2[i]));
        }
    }
    // within `ulps` units in the last place of `want` (or of the smallest
    // normal, for results near zero)
    auto near = [](double got, long double want, double ulps) {
        const double w = static_cast<double>(want);
        if (std::isnan(w) || std::isinf(w)) return same_bits(got, w) || (std::isnan(got) && std::isnan(w));
        const double unit = std::max(std::fabs(w), std::numeric_limits<double>::min()) *
                            std::numeric_limits<double>::epsilon();
        return std::fabs(static_cast<long double>(got) - want) <= ulps * unit;
    };
    for (std::size_t i = 0; i < n; ++i) {
        if ((std::isnan(g[i]) && !std::isnan(e[i])) || (std::isnan(phi[i]) && !(std::isnan(s[i]) && std::isnan(c[i])))) {
            finding("a NaN argument lost its NaN", i, cplx(g[i], phi[i]), cplx(e[i], s[i]));
        }
        const double se = Sleef_cinz_exp2d1_u10purec(g[i]);
        const bool e_ok = std::isnan(g[i]) ? std::isnan(e[i])
                          : g[i] <= -1075.0 ? same_bits(e[i], 0.0)
                          : g[i] >= 1024.0  ? same_bits(e[i], HUGE_VAL)
                                            : near(e[i], exp2l(static_cast<long double>(g[i])), 2.0) &&
                                                  near(e[i], se, 2.0);
        if (!e_ok) finding("exp2 against SLEEF and the long double oracle", i, cplx(g[i], se), cplx(e[i], 0.0));
        if (std::isnan(phi[i]) || std::isinf(phi[i])) continue;
        // the phase reduced exactly: y mod 4 = n + f (both exact, |f| <= 1/2),
        // sin and cos of f pi/2 in long double, turned by n quarter turns
        const double r = std::fmod(phi[i], 4.0), n4 = std::rint(r), f = r - n4;
        static const double quarter[4][2] = {{0.0, 1.0}, {1.0, 0.0}, {0.0, -1.0}, {-1.0, 0.0}};
        const int q = static_cast<int>(n4 < 0.0 ? n4 + 4.0 : n4) & 3;
        bool ok = phi[i] != 0.0 || same_bits(s[i], phi[i]);
        if (f == 0.0) {
            // whole quarter turns: 0 and +-1 exactly
            ok = ok && s[i] == quarter[q][0] && c[i] == quarter[q][1];
        } else {
            const long double x = f * 1.5707963267948966192313216916397514L;
            const long double s0 = sinl(x), c0 = cosl(x);
            const long double sw[4] = {s0, c0, -s0, -c0}, cw[4] = {c0, -s0, -c0, s0};
            ok = ok && near(s[i], sw[q], 2.0) && near(c[i], cw[q], 2.0);
        }
        // SLEEF's sincospi serves |x| <= 2.5e8 (a quarter of its 1e9 trig
        // range); beyond it returns sin 0 and cos 1 whatever x is.  Its bound
        // is max(0.506 ulp, DBL_MIN) and halving a subnormal phase rounds, so
        // below 2^-1000 the long double oracle alone judges the phasor.
        if (std::fabs(phi[i]) <= 5e8 && std::fabs(phi[i]) >= 0x1p-1000) {
            const Sleef_double_2 sp = Sleef_cinz_sincospid1_u05purec(0.5 * phi[i]);
            ok = ok && near(s[i], sp.x, 2.0) && near(c[i], sp.y, 2.0);
        }
        if (!ok) finding("sincos against SLEEF and the long double oracle", i, cplx(phi[i], 0.0), cplx(s[i], c[i]));
        if (std::fabs(phi[i]) > 0x1p50) {
            const double y4 = std::fmod(phi[i], 4.0), g0 = 0.0;
            double e4, s4, c4;
            kv899::phases_kernel(kv899::SimdPath::scalar)(&g0, &y4, nullptr, 1, &e4, &s4, &c4);
            if (!same_bits(s[i], s4) || !same_bits(c[i], c4)) {
                finding("the phasor beyond 2^50 is not the one at fmod(y, 4)", i, cplx(s4, c4), cplx(s[i], c[i]));
            }
        }
    }
}


// The grid rules' laying (grid/rule_laying.hpp) on anything its entry lets
// through: any wavenumbers, singularities, heights, rho and e-folds, a start
// >= 0 and an end both finite, a positive finite scale, a positive slow
// rate; a budget of at most 128 panels keeps the work small.
void fuzz_laying(Bytes& in) {
    namespace L = kv899::laying;
    auto cx = [&in] {
        const double re = in.real();
        return L::Cx{re, in.real()};
    };
    L::Singularities m;
    m.k_p = cx();
    m.k_m = cx();
    for (int n = in.count(8) - 1; n > 0; --n) m.singular.push_back(cx());
    for (int n = in.count(3) - 1; n > 0; --n) m.ghosts.push_back(cx());
    for (int n = in.count(3) - 1; n > 0; --n) m.poles.push_back(cx());
    for (int n = in.count(3) - 1; n > 0; --n) {
        const double x = std::fabs(in.real());
        if (std::isfinite(x) && x > 0) m.on_axis.push_back(x);
    }
    std::sort(m.on_axis.begin(), m.on_axis.end());
    m.reach = in.real();
    const double z_max = in.real(), zp_abs_max = in.real(), rho_max = in.real();
    const double start = std::fabs(in.real()), end = in.real(), scale = std::fabs(in.real());
    const long long order = 1 + in.u8() % 32;
    const long long panels = 1 + in.u8() % 128;
    const L::LayingConstants k{7.0 * M_PI, 0.3, 42.0, 5.0, 5.0, 2.6, order * panels};
    if (std::isfinite(start) && std::isfinite(end) && std::isfinite(scale) && scale > 0) {
        std::vector<L::AxisPanel> out;
        if (L::axis_panels(m, z_max, zp_abs_max, rho_max, end, scale, order, start, k, out)) {
            long long count = 0;
            for (const L::AxisPanel& p : out) {
                if (p.substituted) {
                    ++count;
                    if (p.h < 0) {
                        finding("a substituted panel of negative length", count, cplx(p.x, p.h),
                                cplx(0, 0));
                    }
                    continue;
                }
                count += static_cast<long long>(p.edges.size()) - 1;
                for (std::size_t i = 0; i < p.edges.size(); ++i) {
                    if (std::isnan(p.edges[i]) || (i > 0 && p.edges[i] < p.edges[i - 1])) {
                        finding("a Gauss run's edges fall or are NaN", i, cplx(p.edges[i], 0),
                                cplx(i > 0 ? p.edges[i - 1] : start, 0));
                    }
                }
            }
            if (count > panels) {
                finding("more panels than the budget", count, cplx(0, 0), cplx(0, 0));
            }
            // and their nodes, the substituted panels whole or in halves of u
            // (a rule's check), for any ascending nodes of [-1, 1]
            std::vector<double> gx(static_cast<std::size_t>(order)), gw(gx.size());
            for (std::size_t q = 0; q < gx.size(); ++q) {
                gx[q] = (2.0 * static_cast<double>(q) + 1.0) / static_cast<double>(order) - 1.0;
                gw[q] = 2.0 / static_cast<double>(order);
            }
            const bool halves = (in.u8() & 1) != 0, rounded = (in.u8() & 1) != 0;
            std::vector<L::NodePanel> np;
            for (const L::AxisPanel& p : out) {
                L::NodePanel n;
                n.substituted = p.substituted;
                n.edges = p.edges;
                n.x = p.x;
                n.h = p.h;
                n.side = p.side;
                n.rounded = rounded;
                if (p.substituted && halves) {
                    n.u1 = 0.5;
                    np.push_back(n);
                    n.u0 = 0.5;
                    n.u1 = 1.0;
                }
                np.push_back(n);
            }
            std::vector<double> lam, w;
            L::panel_nodes(np, gx.data(), gw.data(), gx.size(), lam, w);
            std::size_t want = 0, at = 0;
            for (const L::NodePanel& n : np) {
                const std::size_t here =
                    (n.substituted ? 1 : n.edges.empty() ? 0 : n.edges.size() - 1) *
                    static_cast<std::size_t>(order);
                for (std::size_t q = at + 1; n.substituted && q < at + here && q < lam.size(); ++q) {
                    if (lam[q] < lam[q - 1] || (std::isnan(lam[q - 1]) && !std::isnan(lam[q]))) {
                        finding("a substituted panel's nodes are not in order", q,
                                cplx(lam[q - 1], 0), cplx(lam[q], 0));
                    }
                }
                at += here;
                want += here;
            }
            if (lam.size() != want || w.size() != want) {
                finding("panel nodes of the wrong count", lam.size(), cplx(double(want), 0),
                        cplx(double(w.size()), 0));
            }
        }
    }
    const double slow = in.real(), fast = in.real(), ray_end = in.real(), efolds = in.real();
    const double origin = in.real();
    const L::Cx direction = cx();
    if (slow > 0 && std::isfinite(scale) && scale > 0) {
        std::vector<L::Cx> sings = m.singular;
        sings.push_back({0.0, 0.0});
        std::vector<double> t, h;
        if (L::ray_panels(origin, direction, slow, fast, ray_end, efolds, scale, sings, m.poles,
                          panels, k, t, h)) {
            if (static_cast<long long>(t.size()) > panels) {
                finding("more ray panels than the budget", t.size(), cplx(0, 0), cplx(0, 0));
            }
            for (std::size_t i = 0; i < t.size(); ++i) {
                if (!(h[i] >= 0) || (i > 0 && !(t[i] >= t[i - 1]))) {
                    finding("a ray's panels go back or have a negative length", i, cplx(t[i], h[i]),
                            cplx(0, 0));
                }
            }
            const double gx[3] = {-0.5, 0.0, 0.5}, gw[3] = {2.0 / 3, 2.0 / 3, 2.0 / 3};
            std::vector<L::Cx> lam, w;
            L::ray_nodes(origin, direction, t, h, gx, gw, 3, lam, w);
            if (lam.size() != 3 * t.size() || w.size() != lam.size()) {
                finding("ray nodes of the wrong count", lam.size(), cplx(double(t.size()), 0),
                        cplx(0, 0));
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes in{data, size};
    const std::uint8_t mode = in.u8();
    if (mode & 8) {
        fuzz_laying(in);
    } else if (mode & 4) {
        fuzz_grid(in);
    } else if (mode & 2) {
        fuzz_nodes(in);
    } else if (mode & 1) {
        fuzz_column(in);
    } else {
        fuzz_point(in);
    }
    return 0;
}

// Decimal against plain int64 fixed-point for the work of document lines:
// summing amounts and computing quantity x price rounded to cents.

#include "vel_core/decimal.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

using vel::core::Decimal;

// Times two jobs, a plain sum and a sum of rounded line totals, each once with Decimal and once
// with int64. All four benchmarks read the same data, which lines() generates on the first call
// and never changes, so each pair differs only in its arithmetic.
constexpr int kLines = 10'000;

// Parallel vectors: index i is the same document line in all four, and the Decimal values are
// built from the same integers.
struct Lines {
    std::vector<std::int64_t> qty_milli;   // quantities, thousandths
    std::vector<std::int64_t> price_cents; // prices, cents
    std::vector<Decimal> qty;
    std::vector<Decimal> price;
};

const Lines& lines() {
    static const Lines l = [] {
        Lines out;
        std::uint32_t seed = 12345;
        auto next = [&seed] {
            // A linear congruential step that wraps modulo 2^32. The fixed seed gives the same
            // lines in every run, and the shift drops the low bits, which are the least random in
            // such a generator.
            seed = seed * 1664525u + 1013904223u;
            return seed >> 8;
        };
        for (int i = 0; i < kLines; ++i) {
            const std::int64_t q = static_cast<std::int64_t>(next() % 100'000) - 10'000;  // -10.000 .. 89.999
            const std::int64_t p = static_cast<std::int64_t>(next() % 1'000'000);         // 0.00 .. 9999.99
            out.qty_milli.push_back(q);
            out.price_cents.push_back(p);
            out.qty.push_back(Decimal::from_units(q, 3));
            out.price.push_back(Decimal::from_units(p, 2));
        }
        return out;
    }();
    return l;
}

void BM_SumDecimal(benchmark::State& state) {
    const auto& l = lines();
    for (auto _ : state) {
        Decimal total = Decimal::from_units(0, 2);
        for (const auto& p : l.price) total += p;
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_SumDecimal);

void BM_SumInt64(benchmark::State& state) {
    const auto& l = lines();
    for (auto _ : state) {
        std::int64_t total = 0;
        for (auto p : l.price_cents) total += p;
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_SumInt64);

void BM_LineTotalsDecimal(benchmark::State& state) {
    const auto& l = lines();
    for (auto _ : state) {
        Decimal total = Decimal::from_units(0, 2);
        // Each line is rounded before it is added, as in the int64 version; rounding only the
        // final sum could give a different total.
        for (int i = 0; i < kLines; ++i) total += (l.qty[i] * l.price[i]).quantize(2);
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_LineTotalsDecimal);

void BM_LineTotalsInt64(benchmark::State& state) {
    const auto& l = lines();
    for (auto _ : state) {
        std::int64_t total = 0;
        for (int i = 0; i < kLines; ++i) {
            // Product in 10^-5 units, rounded to cents with halves away from zero.
            const std::int64_t prod = l.qty_milli[i] * l.price_cents[i];
            // Integer division truncates toward zero, so the half added must carry the product's
            // sign. A quantity of -1.500 at 0.01 gives -1500, then -2000 / 1000 = -2 cents; 1.005
            // at 1.50 gives 150750, then 151 cents.
            total += (prod + (prod < 0 ? -500 : 500)) / 1000;
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_LineTotalsInt64);

}  // namespace

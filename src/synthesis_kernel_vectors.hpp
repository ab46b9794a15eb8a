// Part of the synthesis kernel: the vectors of LANES doubles and the
// lane-wise helpers that the exact phases and the vector sine are written
// with. Included by synthesis_kernel.hpp alone, inside the level's namespace
// and target region, so it includes nothing itself (it takes
// std::integer_sequence from <utility>). (No include guard: one inclusion
// per level file.)

constexpr int LANES = SIREN_KERNEL_LANES;

using Doubles = double __attribute__((vector_size(8 * LANES)));
// Unsigned, so that sums wrap like the two's complement values and bit
// patterns they stand for.
using Bits = uint64_t __attribute__((vector_size(8 * LANES)));
using Int32s = int32_t __attribute__((vector_size(4 * LANES)));
// The same bits as 32-bit words; signed, they are also two Int32s side by
// side (side_by_side).
using Words = uint32_t __attribute__((vector_size(8 * LANES)));
using SignedWords = int32_t __attribute__((vector_size(8 * LANES)));

constexpr uint64_t SIGN_BIT = uint64_t{1} << 63;

template <typename To, typename From>
inline To bits_as(From from) {
  return __builtin_bit_cast(To, from);
}

inline Doubles splat(double value) { return Doubles{} + value; }

// A vector stored where doubles may lie at any 8-byte boundary. (Through
// memcpy of a vector of integers, Clang made a round trip through the
// stack of every phase vector stored.)
struct __attribute__((packed, may_alias)) UnalignedDoubles {
  Doubles values;
};
inline void store_doubles(double* to, Doubles values) {
  reinterpret_cast<UnalignedDoubles*>(to)->values = values;
}

// A vector's lanes as plain numbers. (Indexing the vector itself would keep
// it in memory for the whole loop that makes it.)
struct LaneValues {
  uint64_t lane[LANES];
};
inline LaneValues lanes_of(Bits vector) { return bits_as<LaneValues>(vector); }
inline Bits splat(uint64_t value) { return Bits{} + value; }

template <int... L>
inline Doubles lane_numbers(std::integer_sequence<int, L...> /*lanes*/) {
  return Doubles{static_cast<double>(L)...};
}

// Each lane moved Shift lanes up, zeros coming in below.
constexpr int from_below(int lane, int shift) { return lane >= shift ? lane - shift : LANES; }
template <int Shift, int... L>
inline Bits shifted_up(Bits lanes, std::integer_sequence<int, L...> /*lanes*/) {
  return __builtin_shufflevector(lanes, Bits{}, from_below(L, Shift)...);
}

constexpr int last_lane(int /*lane*/) { return LANES - 1; }
template <int... L>
inline Bits last_in_every_lane(Bits lanes, std::integer_sequence<int, L...> /*lanes*/) {
  return __builtin_shufflevector(lanes, lanes, last_lane(L)...);
}

constexpr auto ALL_LANES = std::make_integer_sequence<int, LANES>{};

// The running sum across the lanes: carry plus the sums of each lane and
// those before it, in log2(LANES) shifted additions. carry becomes the last
// of them, in every lane.
inline Bits running_sums(Bits units, Bits& carry) {
  Bits sum = units;
  sum += shifted_up<1>(sum, ALL_LANES);
  if constexpr (LANES > 2) {
    sum += shifted_up<2>(sum, ALL_LANES);
  }
  if constexpr (LANES > 4) {
    sum += shifted_up<4>(sum, ALL_LANES);
  }
  static_assert(LANES <= 8);
  sum += carry;
  carry = last_in_every_lane(sum, ALL_LANES);
  return sum;
}

// Whether any lane has a bit set.
inline bool any_lane(Bits lanes) {
  uint64_t any = 0;
  for (const uint64_t lane : lanes_of(lanes).lane) {
    any |= lane;
  }
  return any != 0;
}

inline Doubles multiply_add(Doubles a, Doubles b, Doubles c) {
#if defined(SIREN_KERNEL_FUSED)
  return SIREN_KERNEL_FUSED(a, b, c);
#else
  return a * b + c;
#endif
}

inline Words splat_words(uint32_t value) { return Words{} + value; }

// Two vectors of 32-bit integers as one of twice the lanes.
using Int16Pair = int16_t __attribute__((vector_size(4 * LANES)));
template <int... L>
inline SignedWords side_by_side(Int32s a, Int32s b, std::integer_sequence<int, L...> /*lanes*/) {
  return __builtin_shufflevector(a, b, L...);
}

// Layout operations of tensor_ops: transpose, reshape, broadcast_to, concatenate.
// They move elements without looking at them, so they work on every type,
// strings included.
#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include <sched.h>

#include "core/tensor_ops.h"
#include "core/tensor_ops_internal.h"

namespace ovm::ops {

using namespace detail;

namespace {

std::vector<int64_t> row_major_strides(const Shape& s) {
  std::vector<int64_t> st(s.size(), 1);
  for (size_t i = s.size(); i-- > 1;) st[i - 1] = st[i] * s[i];
  return st;
}

// out[k] = src[offset(k)] where the source offset of output element k follows
// `strides` (element strides of the source per output axis).
template <class E>
void gather(const E* src, E* dst, const Shape& out, const std::vector<int64_t>& strides) {
  int64_t total = shape_numel(out);
  if (total == 0) return;
  if (out.empty()) {
    dst[0] = src[0];
    return;
  }
  size_t nd = out.size();
  int64_t inner = out[nd - 1], step = strides[nd - 1];
  std::vector<int64_t> idx(nd, 0);
  int64_t off = 0;
  for (int64_t o = 0; o < total; o += inner) {
    const E* s = src + off;
    E* d = dst + o;
    if (step == 1) {
      std::copy(s, s + inner, d);
    } else {
      for (int64_t k = 0; k < inner; ++k) d[k] = s[k * step];
    }
    for (size_t ax = nd - 1; ax-- > 0;) {
      ++idx[ax];
      off += strides[ax];
      if (idx[ax] < out[ax]) break;
      off -= strides[ax] * out[ax];
      idx[ax] = 0;
    }
  }
}

template <size_t N>
struct Elem {
  unsigned char b[N];
};

Tensor gather_tensor(const Tensor& t, const Shape& out_shape, const std::vector<int64_t>& strides) {
  if (t.dtype() == DType::String) {
    std::vector<std::string> values(static_cast<size_t>(shape_numel(out_shape)));
    gather(t.string_values().data(), values.data(), out_shape, strides);
    return Tensor::strings(out_shape, std::move(values));
  }
  Tensor out = Tensor::zeros(t.dtype(), out_shape);
  void* dst = out.mutable_data();
  const void* src = t.data();
  switch (dtype_size(t.dtype())) {
    case 1: gather(static_cast<const Elem<1>*>(src), static_cast<Elem<1>*>(dst), out_shape, strides); break;
    case 2: gather(static_cast<const Elem<2>*>(src), static_cast<Elem<2>*>(dst), out_shape, strides); break;
    case 4: gather(static_cast<const Elem<4>*>(src), static_cast<Elem<4>*>(dst), out_shape, strides); break;
    case 8: gather(static_cast<const Elem<8>*>(src), static_cast<Elem<8>*>(dst), out_shape, strides); break;
    default: gather(static_cast<const Elem<16>*>(src), static_cast<Elem<16>*>(dst), out_shape, strides); break;
  }
  return out;
}

// --- blocked transpose ------------------------------------------------------------
//
// An axis order where the source's innermost axis is not the output's: the
// element-by-element gather reads one element per cache line. The blocked kernel
// moves square tiles instead, reading along the source's innermost axis and
// writing along the output's, so every line read or written is used whole.

// Tiles of this many elements a side: 32x32 floats are 4 KiB.
constexpr int64_t kTile = 16;
// Transposes of at least this many bytes spread over a few threads (a 256x256
// 3x3 float filter is 2.25 MiB); a model smaller than that never starts one.
constexpr size_t kThreadedBytes = size_t{2} << 20;
constexpr size_t kThreadShare = size_t{512} << 10;
constexpr int64_t kMaxThreads = 4;

// Processors this process may run on.
int64_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// The output as extents with source strides, axes of extent 1 dropped and axes
// that stay neighbours in the source merged.
struct Layout {
  Shape out;
  std::vector<int64_t> strides;
};

Layout simplify(const Shape& out, const std::vector<int64_t>& strides) {
  Layout l;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == 1) continue;
    if (!l.out.empty() && l.strides.back() == strides[i] * out[i]) {
      l.out.back() *= out[i];
      l.strides.back() = strides[i];
      continue;
    }
    l.out.push_back(out[i]);
    l.strides.push_back(strides[i]);
  }
  return l;
}

// One plane: `rows` along output axis `a` (source stride 1, output stride
// `row_step`) by `cols` along the output's innermost axis (source stride
// `col_step`, output stride 1), in square tiles. Reads run along the source's
// innermost axis; a tile's writes stay in the cache until its lines are full.
// kRows > 0 fixes the row count, so the compiler unrolls the inner loop.
template <class E, int64_t kRows>
void move_plane(const E* s, E* d, int64_t rows, int64_t row_step, int64_t col_first, int64_t col_last,
                int64_t col_step) {
  if constexpr (kRows > 0) rows = kRows;
  for (int64_t r0 = 0; r0 < rows; r0 += kTile) {
    const int64_t r1 = std::min(rows, r0 + kTile);
    for (int64_t c0 = col_first; c0 < col_last; c0 += kTile) {
      const int64_t c1 = std::min(col_last, c0 + kTile);
      for (int64_t c = c0; c < c1; ++c) {
        const E* from = s + c * col_step;
        E* to = d + c;
        for (int64_t r = r0; r < r1; ++r) to[r * row_step] = from[r];
      }
    }
  }
}

// Moves columns [col_first, col_last) of planes [first, last) of a transpose;
// the axes besides the plane's two (`outer`, with source strides `outer_src` and
// output strides `outer_dst`) enumerate the planes. The source is read in the
// order it lies: plane by plane, or, when the columns are further apart in the
// source than the planes, one tile of columns across every plane at a time.
template <class E, int64_t kRows>
void move_planes(const E* src, E* dst, int64_t rows, int64_t row_step, int64_t col_first, int64_t col_last,
                 int64_t col_step, const Shape& outer, const std::vector<int64_t>& outer_src,
                 const std::vector<int64_t>& outer_dst, int64_t first, int64_t last) {
  const size_t n = outer.size();
  auto each_plane = [&](int64_t c0, int64_t c1) {
    std::vector<int64_t> idx(n, 0);
    int64_t rest = first, src_off = 0, dst_off = 0;
    for (size_t k = n; k-- > 0;) {
      idx[k] = rest % outer[k];
      rest /= outer[k];
      src_off += idx[k] * outer_src[k];
      dst_off += idx[k] * outer_dst[k];
    }
    for (int64_t p = first; p < last; ++p) {
      move_plane<E, kRows>(src + src_off, dst + dst_off, rows, row_step, c0, c1, col_step);
      for (size_t k = n; k-- > 0;) {
        src_off += outer_src[k];
        dst_off += outer_dst[k];
        if (++idx[k] < outer[k]) break;
        src_off -= outer_src[k] * outer[k];
        dst_off -= outer_dst[k] * outer[k];
        idx[k] = 0;
      }
    }
  };
  const bool columns_first = std::all_of(outer_src.begin(), outer_src.end(), [&](int64_t s) { return s < col_step; });
  if (!columns_first) {
    each_plane(col_first, col_last);
    return;
  }
  for (int64_t c0 = col_first; c0 < col_last; c0 += kTile) each_plane(c0, std::min(col_last, c0 + kTile));
}

// Writes the permuted elements to `dst`; false when the layout is not one the
// blocked kernel serves (the caller gathers instead).
template <class E>
bool blocked(const E* src, E* dst, const Shape& out_shape, const std::vector<int64_t>& strides) {
  const Layout l = simplify(out_shape, strides);
  const size_t nd = l.out.size();
  if (nd < 2 || l.strides[nd - 1] == 1) return false;
  size_t a = nd;
  for (size_t i = 0; i + 1 < nd; ++i)
    if (l.strides[i] == 1) a = i;
  if (a == nd) return false;
  std::vector<int64_t> dst_strides(nd, 1);
  for (size_t i = nd - 1; i-- > 0;) dst_strides[i] = dst_strides[i + 1] * l.out[i + 1];
  Shape outer;
  std::vector<int64_t> outer_src, outer_dst;
  for (size_t i = 0; i + 1 < nd; ++i) {
    if (i == a) continue;
    outer.push_back(l.out[i]);
    outer_src.push_back(l.strides[i]);
    outer_dst.push_back(dst_strides[i]);
  }
  const int64_t planes = shape_numel(outer);
  const int64_t rows = l.out[a], cols = l.out[nd - 1];
  // 3x3 filters give planes of nine rows: the commonest case, unrolled.
  auto move = rows == 9 ? &move_planes<E, 9> : &move_planes<E, 0>;
  auto run = [&](int64_t first, int64_t last, int64_t col_first, int64_t col_last) {
    move(src, dst, rows, dst_strides[a], col_first, col_last, l.strides[nd - 1], outer, outer_src, outer_dst, first,
         last);
  };
  // A thread's share is at least kThreadShare bytes, so its start costs little
  // against its work.
  const size_t bytes = static_cast<size_t>(planes * rows * cols) * sizeof(E);
  const int64_t threads =
      bytes < kThreadedBytes
          ? 1
          : std::min<int64_t>({usable_cpus(), kMaxThreads, static_cast<int64_t>(bytes / kThreadShare)});
  if (threads <= 1) {
    run(0, planes, 0, cols);
    return true;
  }
  // Each worker owns a disjoint share, joined before returning: a range of
  // planes, or with fewer planes than workers a range of whole tile columns.
  const bool by_planes = planes >= threads;
  const int64_t units = by_planes ? planes : (cols + kTile - 1) / kTile;
  auto share = [&](int64_t w) {
    const int64_t first = units * w / threads, last = units * (w + 1) / threads;
    if (by_planes) run(first, last, 0, cols);
    else run(0, planes, first * kTile, std::min(cols, last * kTile));
  };
  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(threads - 1));
  int64_t started = 1;
  try {
    for (; started < threads; ++started) workers.emplace_back(share, started);
  } catch (const std::system_error&) {
    // No thread to be had: the shares not started run here.
  }
  share(0);
  for (int64_t w = started; w < threads; ++w) share(w);
  for (std::thread& w : workers) w.join();
  return true;
}

template <class E>
void permute(const E* src, E* dst, const Shape& out_shape, const std::vector<int64_t>& strides) {
  if (!blocked(src, dst, out_shape, strides)) gather(src, dst, out_shape, strides);
}

void permute_bytes(const void* src, void* dst, size_t width, const Shape& out_shape,
                   const std::vector<int64_t>& strides) {
  switch (width) {
    case 1: permute(static_cast<const Elem<1>*>(src), static_cast<Elem<1>*>(dst), out_shape, strides); break;
    case 2: permute(static_cast<const Elem<2>*>(src), static_cast<Elem<2>*>(dst), out_shape, strides); break;
    case 4: permute(static_cast<const Elem<4>*>(src), static_cast<Elem<4>*>(dst), out_shape, strides); break;
    case 8: permute(static_cast<const Elem<8>*>(src), static_cast<Elem<8>*>(dst), out_shape, strides); break;
    default: permute(static_cast<const Elem<16>*>(src), static_cast<Elem<16>*>(dst), out_shape, strides); break;
  }
}

// The output extents and source strides of `t` under `perm_in` (checked as
// NumPy checks it).
std::pair<Shape, std::vector<int64_t>> permuted_layout(const Tensor& t, const std::vector<int64_t>& perm_in) {
  int64_t nd = t.ndim();
  std::vector<int64_t> perm = perm_in;
  if (perm.empty()) {
    for (int64_t i = nd; i-- > 0;) perm.push_back(i);
  } else {
    if (static_cast<int64_t>(perm.size()) != nd) throw ValueError("axes don't match array");
    std::vector<bool> seen(static_cast<size_t>(nd), false);
    for (auto& p : perm) {
      p = normalize_axis(p, nd);
      if (seen[static_cast<size_t>(p)]) throw ValueError("repeated axis in transpose");
      seen[static_cast<size_t>(p)] = true;
    }
  }
  auto in_strides = row_major_strides(t.shape());
  Shape out_shape(static_cast<size_t>(nd));
  std::vector<int64_t> strides(static_cast<size_t>(nd));
  for (int64_t i = 0; i < nd; ++i) {
    out_shape[i] = t.shape()[perm[i]];
    strides[i] = in_strides[perm[i]];
  }
  return {std::move(out_shape), std::move(strides)};
}

}  // namespace

Tensor transpose(const Tensor& t, const std::vector<int64_t>& perm) {
  auto [out_shape, strides] = permuted_layout(t, perm);
  if (t.dtype() == DType::String || t.numel() == 0) return gather_tensor(t, out_shape, strides);
  Tensor out = Tensor::zeros(t.dtype(), out_shape);
  permute_bytes(t.data(), out.mutable_data(), dtype_size(t.dtype()), out_shape, strides);
  return out;
}

Shape transpose_in_place(void* data, DType dtype, const Shape& shape, const std::vector<int64_t>& perm,
                         std::vector<uint8_t>& scratch) {
  if (dtype == DType::String) throw TypeError("transpose_in_place moves fixed-size elements, not strings");
  Tensor whole = Tensor::view(dtype, shape, data, nullptr);
  auto [out_shape, strides] = permuted_layout(whole, perm);
  // Leading axes the order keeps split the tensor into blocks that move on
  // their own: each goes through the scratch while it is still in the cache.
  size_t fixed = 0;
  while (fixed < perm.size() && normalize_axis(perm[fixed], whole.ndim()) == static_cast<int64_t>(fixed)) ++fixed;
  if (fixed == perm.size()) return out_shape;
  const Shape block_shape(shape.begin() + static_cast<std::ptrdiff_t>(fixed), shape.end());
  std::vector<int64_t> block_perm;
  for (size_t i = fixed; i < perm.size(); ++i)
    block_perm.push_back(normalize_axis(perm[i], whole.ndim()) - static_cast<int64_t>(fixed));
  const int64_t blocks = shape_numel(Shape(shape.begin(), shape.begin() + static_cast<std::ptrdiff_t>(fixed)));
  const size_t block_bytes = static_cast<size_t>(shape_numel(block_shape)) * dtype_size(dtype);
  if (block_bytes == 0) return out_shape;
  if (scratch.size() < block_bytes) scratch.resize(block_bytes);
  auto* bytes = static_cast<uint8_t*>(data);
  for (int64_t b = 0; b < blocks; ++b) {
    uint8_t* at = bytes + static_cast<size_t>(b) * block_bytes;
    transpose_into(Tensor::view(dtype, block_shape, at, nullptr), block_perm, scratch.data());
    std::memcpy(at, scratch.data(), block_bytes);
  }
  return out_shape;
}

Shape transpose_into(const Tensor& t, const std::vector<int64_t>& perm, void* out) {
  if (t.dtype() == DType::String) throw TypeError("transpose_into moves fixed-size elements, not strings");
  auto [out_shape, strides] = permuted_layout(t, perm);
  if (t.numel() > 0) permute_bytes(t.data(), out, dtype_size(t.dtype()), out_shape, strides);
  return out_shape;
}

// The requested shape as NumPy's message shows it (an unknown axis is "newaxis").
static std::string requested_shape(const Shape& s) {
  std::string out = "(";
  for (size_t i = 0; i < s.size(); ++i) {
    if (i) out += ",";
    out += s[i] == -1 ? std::string("newaxis") : std::to_string(s[i]);
  }
  if (s.size() == 1) out += ",";
  return out + ")";
}

Tensor reshape(const Tensor& t, const Shape& shape) {
  Shape out = shape;
  int64_t unknown = -1, known = 1;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == -1) {
      if (unknown >= 0) throw ValueError("can only specify one unknown dimension");
      unknown = static_cast<int64_t>(i);
    } else if (out[i] < 0) {
      throw ValueError("negative dimensions not allowed");
    } else {
      if (out[i] != 0 && known > INT64_MAX / out[i])
        throw ValueError("cannot reshape array of size " + std::to_string(t.numel()) +
                         " into shape " + requested_shape(shape));
      known *= out[i];
    }
  }
  int64_t n = t.numel();
  if (unknown >= 0) {
    if (known == 0 || n % known != 0)
      throw ValueError("cannot reshape array of size " + std::to_string(n) + " into shape " +
                       requested_shape(shape));
    out[static_cast<size_t>(unknown)] = n / known;
  } else if (known != n) {
    throw ValueError("cannot reshape array of size " + std::to_string(n) + " into shape " +
                     requested_shape(shape));
  }
  return t.reshaped(std::move(out));
}

Tensor broadcast_to(const Tensor& t, const Shape& shape) {
  const Shape& s = t.shape();
  for (int64_t d : shape)
    if (d < 0) throw ValueError("all elements of broadcast shape must be non-negative");
  bool ok = s.size() <= shape.size();
  std::vector<int64_t> strides(shape.size(), 0);
  if (ok) {
    auto in_strides = row_major_strides(s);
    size_t off = shape.size() - s.size();
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == shape[off + i]) {
        strides[off + i] = s[i] == 1 ? 0 : in_strides[i];
      } else if (s[i] == 1) {
        strides[off + i] = 0;
      } else {
        ok = false;
        break;
      }
    }
  }
  if (!ok) {
    if (shape.empty()) throw ValueError("cannot broadcast a non-scalar to a scalar array");
    if (shape.size() < s.size())
      throw ValueError("input operand has more dimensions than allowed by the axis remapping");
    throw ValueError(
        "operands could not be broadcast together with remapped shapes [original->remapped]: " +
        shape_tuple(s) + "  and requested shape " + shape_tuple(shape));
  }
  return gather_tensor(t, shape, strides);
}

Tensor concatenate(const std::vector<Tensor>& parts, int64_t axis) {
  if (parts.empty()) throw ValueError("need at least one array to concatenate");
  const Tensor& first = parts[0];
  int64_t nd = first.ndim();
  if (nd == 0) throw ValueError("zero-dimensional arrays cannot be concatenated");
  axis = normalize_axis(axis, nd);
  DType dtype = first.dtype();
  Shape out_shape = first.shape();
  out_shape[axis] = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const Tensor& p = parts[i];
    if (p.ndim() != nd)
      throw ValueError(
          "all the input arrays must have same number of dimensions, but the array at index 0 has " +
          std::to_string(nd) + " dimension(s) and the array at index " + std::to_string(i) +
          " has " + std::to_string(p.ndim()) + " dimension(s)");
    for (int64_t d = 0; d < nd; ++d) {
      if (d != axis && p.shape()[d] != first.shape()[d])
        throw ValueError(
            "all the input array dimensions except for the concatenation axis must match exactly, "
            "but along dimension " + std::to_string(d) + ", the array at index 0 has size " +
            std::to_string(first.shape()[d]) + " and the array at index " + std::to_string(i) +
            " has size " + std::to_string(p.shape()[d]));
    }
    out_shape[axis] += p.shape()[axis];
    if (i > 0) dtype = promote_types(dtype, p.dtype());
  }
  // Rows: the product of the axes before `axis`; each part contributes a
  // contiguous chunk of (its axis length * inner) elements per row.
  int64_t rows = 1, inner = 1;
  for (int64_t d = 0; d < axis; ++d) rows *= out_shape[d];
  for (int64_t d = axis + 1; d < nd; ++d) inner *= out_shape[d];
  int64_t out_row = out_shape[axis] * inner;
  if (dtype == DType::String) {
    std::vector<std::string> values(static_cast<size_t>(shape_numel(out_shape)));
    int64_t col = 0;
    for (const Tensor& p : parts) {
      int64_t chunk = p.shape()[axis] * inner;
      const auto& src = p.string_values();
      for (int64_t r = 0; r < rows; ++r)
        std::copy_n(src.begin() + r * chunk, chunk, values.begin() + r * out_row + col);
      col += chunk;
    }
    return Tensor::strings(out_shape, std::move(values));
  }
  Tensor out = Tensor::zeros(dtype, out_shape);
  auto* dst = static_cast<unsigned char*>(out.mutable_data());
  size_t es = dtype_size(dtype);
  int64_t col = 0;
  for (const Tensor& part : parts) {
    Tensor p = cast_to(part, dtype);
    int64_t chunk = p.shape()[axis] * inner;
    const auto* src = static_cast<const unsigned char*>(p.data());
    if (chunk > 0)
      for (int64_t r = 0; r < rows; ++r)
        std::memcpy(dst + (r * out_row + col) * es, src + r * chunk * es, static_cast<size_t>(chunk) * es);
    col += chunk;
  }
  return out;
}

Tensor strided_slice(const Tensor& t, const std::vector<int64_t>& begin, const std::vector<int64_t>& step,
                     const std::vector<int64_t>& count) {
  const Shape& shape = t.shape();
  const size_t nd = shape.size();
  Shape out(count.begin(), count.end());
  const int64_t total = shape_numel(out);
  std::vector<int64_t> src_stride(nd, 1);
  for (size_t d = nd; d-- > 1;) src_stride[d - 1] = src_stride[d] * shape[d];
  std::vector<int64_t> offsets;
  offsets.reserve(static_cast<size_t>(total));
  if (total > 0) {
    int64_t off = 0;
    for (size_t d = 0; d < nd; ++d) off += begin[d] * src_stride[d];
    std::vector<int64_t> idx(nd, 0);
    for (int64_t k = 0; k < total; ++k) {
      offsets.push_back(off);
      for (size_t d = nd; d-- > 0;) {
        if (++idx[d] < count[d]) {
          off += step[d] * src_stride[d];
          break;
        }
        off -= (count[d] - 1) * step[d] * src_stride[d];
        idx[d] = 0;
      }
    }
  }
  if (t.dtype() == DType::String) {
    const std::vector<std::string>& src = t.string_values();
    std::vector<std::string> values;
    values.reserve(offsets.size());
    for (int64_t o : offsets) values.push_back(src[static_cast<size_t>(o)]);
    return Tensor::strings(std::move(out), std::move(values));
  }
  Tensor result = Tensor::zeros(t.dtype(), std::move(out));
  const size_t elem = dtype_size(t.dtype());
  const auto* src = static_cast<const uint8_t*>(t.data());
  auto* dst = static_cast<uint8_t*>(result.mutable_data());
  for (size_t k = 0; k < offsets.size(); ++k)
    std::memcpy(dst + k * elem, src + static_cast<size_t>(offsets[k]) * elem, elem);
  return result;
}

}  // namespace ovm::ops

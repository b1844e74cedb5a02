// The DSL's argument struct of a 1-D tensor with a dynamic layout, as its
// exported C header states it, against the bridge's tensor parameter record:
// CHECK_TENSOR_RECORD(T) asserts that T has the record's size and alignment,
// and fields at the record's offsets with the record's types. Included after
// the DSL's header and cubin/launch_records.h (tests/test_cute_dsl.py).
#pragma once

#include <cstddef>
#include <type_traits>

#include "cubin/launch_records.h"

namespace record_check {
using tavrine::TensorRecord;
template <class Field>
using One = Field[1];  // the DSL states a 1-D tensor's shape and stride as arrays of one
}  // namespace record_check

#define CHECK_TENSOR_RECORD(T)                                                                  \
  static_assert(sizeof(T) == sizeof(record_check::TensorRecord), "size of " #T);               \
  static_assert(alignof(T) == alignof(record_check::TensorRecord), "alignment of " #T);        \
  static_assert(offsetof(T, data) == offsetof(record_check::TensorRecord, address),            \
                "offset of " #T "::data");                                                     \
  static_assert(offsetof(T, dynamic_shapes) == offsetof(record_check::TensorRecord, extent),   \
                "offset of " #T "::dynamic_shapes");                                           \
  static_assert(offsetof(T, dynamic_strides) == offsetof(record_check::TensorRecord, stride),  \
                "offset of " #T "::dynamic_strides");                                          \
  static_assert(std::is_pointer_v<decltype(T::data)> &&                                        \
                    sizeof(T::data) == sizeof(record_check::TensorRecord::address),            \
                "type of " #T "::data");                                                       \
  static_assert(std::is_same_v<decltype(T::dynamic_shapes),                                    \
                               record_check::One<decltype(record_check::TensorRecord::extent)>>, \
                "type of " #T "::dynamic_shapes");                                             \
  static_assert(std::is_same_v<decltype(T::dynamic_strides),                                   \
                               record_check::One<decltype(record_check::TensorRecord::stride)>>, \
                "type of " #T "::dynamic_strides")

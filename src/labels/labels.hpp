#pragma once
/// Per-signal class labels: one int8 value per signal (-1 unlabeled, 0 healthy,
/// further classes 1, 2, ...) and the names of the classes.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/array.hpp"
#include "common/buffer.hpp"

namespace vekbase {

/// Copy of `text` with A-Z lower-cased and every other byte unchanged (the C
/// locale's tolower, whatever locale the process runs in).
std::string lower_ascii(std::string_view text);

struct vek_labels {
    static constexpr std::int8_t LABEL_UNLABELED = -1;
    static constexpr std::string_view LABEL_NAME_UNLABELED = "unlabeled";
    static constexpr std::int8_t LABEL_HEALTHY = 0;
    static constexpr std::string_view LABEL_NAME_HEALTHY = "healthy";

    /// A relabel key or target: a label value or a class name.
    using label_ref = std::variant<std::int64_t, std::string>;
    /// Ordered so that all integer keys come first (ascending), then names (byte-wise).
    using relabel_mapping = std::map<label_ref, label_ref>;
    using positive_label = std::variant<std::int8_t, std::string>;

    /// One value per signal.  The storage is never replaced by the operations of
    /// this class (they write into it), so views into it stay valid.
    buffer<std::int8_t> labels;
    /// Name of class value i at index i; may be empty.
    std::vector<std::string> label_names;

    vek_labels() = default;
    /// Takes both over; rejects empty labels and makes label_names[0] "healthy"
    /// (case-insensitively), printing a warning when it has to rewrite it.
    vek_labels(buffer<std::int8_t> labels_, std::vector<std::string> label_names_);

    /// Whether the constructor would rewrite the first of `names` (and warn).
    static bool rewrites_first_name(const std::vector<std::string>& names);

    /// `num_signals` labels of -1 with the single name "healthy".
    static vek_labels create_unlabeled(std::size_t num_signals);
    /// A new label set built by the constructor from copies of both fields.
    vek_labels copy() const;

    std::size_t size() const noexcept { return labels.size(); }

    /// Throws std::invalid_argument at the first inconsistency.
    void verify_integrity() const;

    /// The value at `index`; a negative index counts from the end.
    std::int8_t at(std::int64_t index) const;
    std::string label_name_of_value(std::int8_t value) const;
    /// Name of the label of the signal at `index` (0 <= index < size()).
    std::string label_name(std::int64_t index) const;
    /// Case-insensitive lookup; -1 when no rule matches.
    std::int8_t name_to_value(const std::string& name) const;
    bool has_name(const std::string& name) const;
    bool is_labeled() const;
    std::int8_t max_label() const;
    std::size_t num_classes() const;
    std::vector<std::int8_t> unique_labels() const;

    /// Renumbers the values in use to 0, 1, 2, ... (ascending, -1 kept), dropping
    /// the names of unused classes.
    void clean_labels();
    /// Remaps values and names, then compacts.  Unchanged on any exception.
    void relabel(const relabel_mapping& mapping);
    /// merge_labels({*this, other}).
    vek_labels merge(const vek_labels& other) const;
    /// The labels at `indices` (in that order) with a copy of the names.
    vek_labels take(std::span<const std::size_t> indices) const;

    buffer<std::uint8_t> healthy_mask() const;
    buffer<std::uint8_t> labeled_mask() const;
    buffer<std::uint8_t> unlabeled_mask() const;
    buffer<std::uint8_t> mask(std::int8_t value) const;
    buffer<std::uint8_t> mask(const std::string& name) const;
    /// 1 for the positive class, -1 for unlabeled signals, 0 for all others.
    buffer<std::int8_t> to_binary(const positive_label& positive) const;
    /// Signal count per class name (unlabeled under "unlabeled"), ordered by name.
    std::map<std::string, std::size_t> class_distribution() const;
    /// n x num_classes matrix with 1 in column labels[i] when that column exists.
    array2d<float> to_one_hot() const;
};

/// Merges label sets by class name (case-insensitive): the labels concatenated
/// in order, classes sharing a name sharing a value, then compacted.
vek_labels merge_labels(std::span<const vek_labels> instances);

}  // namespace vekbase

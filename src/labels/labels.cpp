/*
 * Stores one class value per signal and converts between values, names, masks and matrices. Bulk
 * operations share one path: count_values tallies the labels, a 256-entry table maps each old
 * value to its new one, and apply_table rewrites the labels in a single pass. Compaction is
 * planned from counts alone, so clean_labels and relabel can finish every step that may throw
 * before touching a label. merge_labels builds one table per input set so that equal names land on
 * the same value. Name lookups go through name_to_value, whose -1 result means either "unlabeled"
 * or "no match", so callers that care compare the name as well.
 */
#include "labels/labels.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <utility>

namespace vekbase {
namespace {

// Label values are int8, so everything per class lives in 256-entry tables
// indexed by the value's bit pattern; each operation is a pass or two over the
// labels plus work per class, never a name search per label.
constexpr std::size_t slot(std::int8_t v) { return static_cast<std::uint8_t>(v); }

// The limits are ints so that loops can run `v <= max_value` and stop; an int8 counter could never
// pass 127.
constexpr int min_value = std::numeric_limits<std::int8_t>::min();
constexpr int max_value = std::numeric_limits<std::int8_t>::max();

using value_counts = std::array<std::size_t, 256>;
using value_table = std::array<std::int8_t, 256>;

// Tallies how often each of the 256 bit patterns occurs. Value -1 is counted in slot 255 and -128
// in slot 128, so results must be read through slot().
value_counts count_values(const std::int8_t* p, std::size_t n) {
    // Four tables break the dependency between neighbouring equal values.
    std::array<std::array<std::size_t, 256>, 4> part{};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        ++part[0][slot(p[i])];
        ++part[1][slot(p[i + 1])];
        ++part[2][slot(p[i + 2])];
        ++part[3][slot(p[i + 3])];
    }
    // The up to three labels left after the blocks of four go to the first table; the sum below
    // makes the choice of table irrelevant.
    for (; i < n; ++i) ++part[0][slot(p[i])];
    value_counts total{};
    for (std::size_t s = 0; s < 256; ++s) total[s] = part[0][s] + part[1][s] + part[2][s] + part[3][s];
    return total;
}

// Starting point for remapping tables: a value that no later step overrides maps to itself, which
// is how -1 survives compaction.
value_table identity_table() {
    value_table t{};
    for (int v = min_value; v <= max_value; ++v) t[slot(static_cast<std::int8_t>(v))] = static_cast<std::int8_t>(v);
    return t;
}

// `src` and `dst` may be the same array, since each element is read before its own position is
// written. As every lookup uses the old value, a swap such as 1 to 2 and 2 to 1 works in one pass
// without chaining.
void apply_table(const std::int8_t* src, std::int8_t* dst, std::size_t n, const value_table& table) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = table[slot(src[i])];
}

// Looks only at values that occur, so a table that differs from identity just in unused slots does
// not cause a rewrite of the labels.
bool table_changes(const value_counts& counts, const value_table& table) {
    for (int v = min_value; v <= max_value; ++v) {
        const auto s = slot(static_cast<std::int8_t>(v));
        if (counts[s] && table[s] != v) return true;
    }
    return false;
}

// Fallback name for a value that the name list does not cover. name_to_value parses the same form
// back by skipping five characters, so the prefix must stay in step with it.
std::string generated_name(long value) { return "label" + std::to_string(value); }

[[noreturn]] void throw_too_many_classes() {
    throw std::invalid_argument("Too many label classes: values above 127 do not fit in int8.");
}

// The check has to come before the narrowing cast: 300, for example, would otherwise wrap to 44
// and silently address another class.
std::int8_t to_label_value(std::int64_t v) {
    if (v < min_value || v > max_value)
        throw std::invalid_argument("Label value out of int8 range: " + std::to_string(v));
    return static_cast<std::int8_t>(v);
}

/// stoi-like reading of a decimal int32 (leading white space, optional sign,
/// digits, anything after ignored); nullopt-like false when there is none.
bool parse_int32(const char* text, long& out) {
    // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || errno == ERANGE) return false;
    // Needed where long is wider than 32 bits, as strtol then accepts numbers that int32 cannot
    // hold.
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        return false;
    out = v;
    return true;
}

/// How compaction renumbers: new value of every old value, and the new names.
struct compaction {
    value_table table;
    std::vector<std::string> names;
};

// Hands out new values 1, 2, ... in ascending order of the old ones, while 0 and -1 stay put. With
// -1, 3 and 5 in use and four names, 3 becomes 1 and keeps names[3], and 5 becomes 2 and is named
// "label5". Name 0 is "healthy" even if no signal has value 0. Writes nothing outside the returned
// plan, so callers can let it throw.
compaction plan_compaction(const value_counts& counts, const std::vector<std::string>& names) {
    compaction plan{identity_table(), {std::string(vek_labels::LABEL_NAME_HEALTHY)}};
    int next = 1;
    for (int v = min_value; v <= max_value; ++v) {
        const auto value = static_cast<std::int8_t>(v);
        if (v == vek_labels::LABEL_UNLABELED || counts[slot(value)] == 0) continue;
        if (v == vek_labels::LABEL_HEALTHY) {
            plan.table[slot(value)] = 0;
            continue;
        }
        // Checked before the cast, while `next` is still an int. The positive values alone fill 1
        // to 127 exactly; only values below -1, which also receive new positive numbers, can push
        // the count past that.
        if (next > max_value) throw_too_many_classes();
        plan.table[slot(value)] = static_cast<std::int8_t>(next++);
        plan.names.push_back(v >= 0 && static_cast<std::size_t>(v) < names.size() ? names[static_cast<std::size_t>(v)]
                                                                                   : generated_name(v));
    }
    return plan;
}

// The loop writes each element, which is why the mask can be allocated with init::none.
buffer<std::uint8_t> mask_where(const buffer<std::int8_t>& labels, auto&& predicate) {
    buffer<std::uint8_t> mask(labels.size(), init::none);
    const std::int8_t* src = labels.data();
    std::uint8_t* dst = mask.data();
    for (std::size_t i = 0; i < labels.size(); ++i) dst[i] = predicate(src[i]) ? 1 : 0;
    return mask;
}

}  // namespace

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

vek_labels::vek_labels(buffer<std::int8_t> labels_, std::vector<std::string> label_names_)
    : labels(std::move(labels_)), label_names(std::move(label_names_)) {
    if (labels.empty()) throw std::invalid_argument("Labels array cannot be empty.");
    // An empty name list passes through untouched, so index 0 exists whenever the rewrite below
    // runs. The warning prints string_view data with %s, which relies on the constant being a
    // null-terminated literal.
    if (!rewrites_first_name(label_names)) return;
    // C stdio, flushed at once, so the line is neither lost nor reordered against
    // other output written to the process's standard output.
    std::printf("Warning: label_names provided but label 0 name is not '%s'. Changing first label name to '%s'.\n",
                LABEL_NAME_HEALTHY.data(), LABEL_NAME_HEALTHY.data());
    std::fflush(stdout);
    label_names[0] = LABEL_NAME_HEALTHY;
}

bool vek_labels::rewrites_first_name(const std::vector<std::string>& names) {
    // The comparison ignores case, so "HEALTHY" counts as a match and keeps its spelling.
    return !names.empty() && lower_ascii(names[0]) != LABEL_NAME_HEALTHY;
}

vek_labels vek_labels::create_unlabeled(std::size_t num_signals) {
    buffer<std::int8_t> values(num_signals, init::none);
    std::fill(values.begin(), values.end(), LABEL_UNLABELED);
    // Goes through the checking constructor, so a count of zero throws.
    return vek_labels(std::move(values), {std::string(LABEL_NAME_HEALTHY)});
}

vek_labels vek_labels::copy() const { return vek_labels(labels, label_names); }

void vek_labels::verify_integrity() const {
    if (labels.empty()) throw std::invalid_argument("Labels array empty.");
    const auto [lo, hi] = std::minmax_element(labels.begin(), labels.end());
    if (*lo < LABEL_UNLABELED) throw std::invalid_argument("Labels array contains invalid values (less than -1).");
    if (label_names.empty()) return;
    // With only unlabeled signals the maximum is -1 and no name is needed; testing the sign first
    // keeps -1 from turning into a huge index.
    if (*hi >= 0 && static_cast<std::size_t>(*hi) >= label_names.size())
        throw std::invalid_argument("Label names list does not cover all label indices.");
    if (label_names[0] != LABEL_NAME_HEALTHY)
        throw std::invalid_argument("First label name must be 'healthy' if label names are provided.");
    // Searches each name among those before it, so the work grows with the square of the number of
    // names. The match is exact: "crack" and "Crack" count as different here, unlike in
    // name_to_value.
    for (std::size_t i = 1; i < label_names.size(); ++i)
        if (std::find(label_names.begin(), label_names.begin() + static_cast<std::ptrdiff_t>(i), label_names[i]) !=
            label_names.begin() + static_cast<std::ptrdiff_t>(i))
            throw std::invalid_argument("Duplicate label name found: " + label_names[i]);
}

std::int8_t vek_labels::at(std::int64_t index) const {
    const auto n = static_cast<std::int64_t>(labels.size());
    // With five labels, -1 becomes 4 and -5 becomes 0, while -6 becomes -1 and is caught by the
    // range check that follows.
    if (index < 0) index += n;
    if (index < 0 || index >= n) throw std::out_of_range("label index out of range");
    return labels[static_cast<std::size_t>(index)];
}

// The two reserved values get their fixed names without consulting label_names. Values below -1
// must be handled before the conversion to an unsigned index.
std::string vek_labels::label_name_of_value(std::int8_t value) const {
    if (value == LABEL_UNLABELED) return std::string(LABEL_NAME_UNLABELED);
    if (value == LABEL_HEALTHY) return std::string(LABEL_NAME_HEALTHY);
    if (value < LABEL_UNLABELED) return "N/A";
    const auto v = static_cast<std::size_t>(value);
    return v < label_names.size() ? label_names[v] : generated_name(value);
}

std::string vek_labels::label_name(std::int64_t index) const {
    if (index < 0 || static_cast<std::uint64_t>(index) >= labels.size())
        throw std::out_of_range("label index out of range");
    return label_name_of_value(labels[static_cast<std::size_t>(index)]);
}

// Applies its rules in order: reserved names, then the name list, then the generated form. The
// order matters, since a listed class called "label7" wins over value 7.
std::int8_t vek_labels::name_to_value(const std::string& name) const {
    if (name.empty()) return LABEL_UNLABELED;
    const std::string wanted = lower_ascii(name);
    if (wanted == LABEL_NAME_UNLABELED) return LABEL_UNLABELED;
    if (wanted == LABEL_NAME_HEALTHY) return LABEL_HEALTHY;
    // A name at index 128 or beyond has no int8 value; only the generated-name
    // rule below can still resolve it.
    const std::size_t searchable = std::min<std::size_t>(label_names.size(), max_value + 1);
    // The first match wins when several names differ only in case.
    for (std::size_t i = 0; i < searchable; ++i)
        if (lower_ascii(label_names[i]) == wanted) return static_cast<std::int8_t>(i);
    long k = 0;
    // "label7" resolves to 7 only if some signal carries that value; otherwise the lookup ends in
    // -1. Zero and negative numbers are refused, so "label0" does not stand for healthy.
    if (wanted.rfind("label", 0) == 0 && parse_int32(wanted.c_str() + 5, k) && k > 0 && k <= max_value) {
        const auto value = static_cast<std::int8_t>(k);
        if (std::find(labels.begin(), labels.end(), value) != labels.end()) return value;
    }
    return LABEL_UNLABELED;
}

// Covers the reserved and listed names only. A generated name such as "label7" may resolve in
// name_to_value and still be reported as absent here.
bool vek_labels::has_name(const std::string& name) const {
    const std::string wanted = lower_ascii(name);
    if (wanted == LABEL_NAME_HEALTHY || wanted == LABEL_NAME_UNLABELED) return true;
    return std::any_of(label_names.begin(), label_names.end(),
                       [&](const std::string& n) { return lower_ascii(n) == wanted; });
}

bool vek_labels::is_labeled() const {
    return std::any_of(labels.begin(), labels.end(), [](std::int8_t v) { return v != LABEL_UNLABELED; });
}

std::int8_t vek_labels::max_label() const {
    if (labels.empty()) throw std::invalid_argument("max_label: the label set has no labels.");
    return *std::max_element(labels.begin(), labels.end());
}

// Counts distinct values from 0 up that occur, not the highest value: labels 0, 2 and 5 give 3.
// Listed names without signals do not count.
std::size_t vek_labels::num_classes() const {
    const value_counts counts = count_values(labels.data(), labels.size());
    std::size_t k = 0;
    for (int v = 0; v <= max_value; ++v) k += counts[slot(static_cast<std::int8_t>(v))] != 0;
    return k;
}

std::vector<std::int8_t> vek_labels::unique_labels() const {
    const value_counts counts = count_values(labels.data(), labels.size());
    std::vector<std::int8_t> values;
    // Unlike num_classes, this also reports values below -1.
    for (int v = min_value; v <= max_value; ++v)
        if (v != LABEL_UNLABELED && counts[slot(static_cast<std::int8_t>(v))]) values.push_back(static_cast<std::int8_t>(v));
    return values;
}

void vek_labels::clean_labels() {
    const value_counts counts = count_values(labels.data(), labels.size());
    compaction plan = plan_compaction(counts, label_names);
    if (table_changes(counts, plan.table)) apply_table(labels.data(), labels.data(), labels.size(), plan.table);
    // Done even when no label changed, because names of unused classes still have to go.
    label_names = std::move(plan.names);
}

// Resolves all keys and targets against the labels and names as they are on entry, so {1: 2, 2: 1}
// swaps two classes. An integer target moves the class to that value. A name that finds a class
// merges into it; when the lookup gives -1, the class keeps its value and takes the new name.
void vek_labels::relabel(const relabel_mapping& mapping) {
    // Walk the mapping against the current state without writing anything.
    value_table remap = identity_table();
    std::map<std::int8_t, std::string> renames;
    for (const auto& [key, target] : mapping) {
        std::int8_t old_value;
        if (const auto* k = std::get_if<std::int64_t>(&key)) {
            old_value = to_label_value(*k);
        } else {
            const std::string& name = std::get<std::string>(key);
            old_value = name_to_value(name);
            // Tells a missing name from the literal "unlabeled", as both come back as -1. An empty
            // key name ends up here too and throws.
            if (old_value == LABEL_UNLABELED && lower_ascii(name) != LABEL_NAME_UNLABELED)
                throw std::out_of_range("Label name not found: " + name);
        }
        std::int8_t new_value;
        if (const auto* t = std::get_if<std::int64_t>(&target)) {
            new_value = to_label_value(*t);
        } else {
            const std::string& name = std::get<std::string>(target);
            const std::int8_t found = name_to_value(name);
            new_value = found == LABEL_UNLABELED ? old_value : found;
            renames[new_value] = name;
        }
        if (new_value != old_value) remap[slot(old_value)] = new_value;
    }

    // Compose remapping and compaction so the labels are rewritten once, after
    // every step that can fail.
    const value_counts old_counts = count_values(labels.data(), labels.size());
    // Compaction must see the classes as they will be after the remap. If 2 maps to 1 with 3 and 4
    // signals in them, slot 1 gets 7 and slot 2 drops to 0, so class 2 disappears from the plan.
    value_counts new_counts{};
    for (std::size_t s = 0; s < 256; ++s) new_counts[slot(remap[s])] += old_counts[s];
    std::vector<std::string> names = label_names;
    for (const auto& [value, name] : renames)
        if (value >= 0 && static_cast<std::size_t>(value) < names.size()) names[static_cast<std::size_t>(value)] = name;
    compaction plan = plan_compaction(new_counts, names);
    // Chains both steps per old value. With 0 and 2 in use and 2 mapped to 5, remap gives 5,
    // compaction turns 5 into 1, and the combined entry for 2 is 1.
    value_table combined{};
    for (std::size_t s = 0; s < 256; ++s) combined[s] = plan.table[slot(remap[s])];

    // The combined table is indexed by old values, so it has to be checked against the old counts.
    if (table_changes(old_counts, combined)) apply_table(labels.data(), labels.data(), labels.size(), combined);
    label_names = std::move(plan.names);
}

vek_labels merge_labels(std::span<const vek_labels> instances) {
    if (instances.size() < 2)
        throw std::invalid_argument("At least two VEKLabels instances are required to merge.");
    std::vector<std::string> merged{std::string(vek_labels::LABEL_NAME_HEALTHY)};
    // Runs parallel to `merged` and holds the search keys, while `merged` keeps the spelling first
    // met. Both start with "healthy", so an index in either list is the class value itself.
    std::vector<std::string> merged_lower{std::string(vek_labels::LABEL_NAME_HEALTHY)};
    std::size_t total = 0;
    for (const vek_labels& inst : instances) total += inst.size();

    buffer<std::int8_t> values(total, init::none);
    std::size_t offset = 0;
    for (const vek_labels& inst : instances) {
        const value_counts counts = count_values(inst.labels.data(), inst.size());
        value_table table = identity_table();
        // Only values that occur in this set contribute a name. If the first set uses "Crack" as 1
        // and the second uses "void" as 1 and "crack" as 2, the second set's table maps 1 to 2 and
        // 2 to 1.
        for (int v = min_value; v <= max_value; ++v) {
            const auto value = static_cast<std::int8_t>(v);
            if (v == vek_labels::LABEL_UNLABELED || v == vek_labels::LABEL_HEALTHY || !counts[slot(value)]) continue;
            // Since one branch returns a temporary, the conditional yields a temporary string
            // either way, and the reference keeps it alive for this iteration.
            const std::string& name =
                v > 0 && static_cast<std::size_t>(v) < inst.label_names.size() ? inst.label_names[static_cast<std::size_t>(v)]
                                                                               : generated_name(v);
            const std::string lowered = lower_ascii(name);
            const auto hit = std::find(merged_lower.begin(), merged_lower.end(), lowered);
            // Taken before the push_back, which may invalidate `hit`. For a new name the distance
            // equals the old list size, which is exactly where the name is then appended.
            std::size_t index = static_cast<std::size_t>(hit - merged_lower.begin());
            if (hit == merged_lower.end()) {
                // At 128 entries the next index would be 128, one more than int8 can hold.
                if (merged.size() > static_cast<std::size_t>(max_value)) throw_too_many_classes();
                merged.push_back(name);
                merged_lower.push_back(lowered);
            }
            table[slot(value)] = static_cast<std::int8_t>(index);
        }
        apply_table(inst.labels.data(), values.data() + offset, inst.size(), table);
        offset += inst.size();
    }
    vek_labels result(std::move(values), std::move(merged));
    result.clean_labels();
    return result;
}

vek_labels vek_labels::merge(const vek_labels& other) const {
    // merge_labels reads a span, so the two sets have to sit next to each other in one array.
    const vek_labels both[] = {*this, other};
    return merge_labels(both);
}

// Indices may repeat and come in any order: {2, 2, 0} gives three labels. Names without signals in
// the selection are kept and values are not renumbered, so they still mean the same classes as in
// the source.
vek_labels vek_labels::take(std::span<const std::size_t> indices) const {
    if (indices.empty()) throw std::invalid_argument("Cannot take an empty index set.");
    buffer<std::int8_t> values(indices.size(), init::none);
    const std::size_t n = labels.size();
    for (std::size_t i = 0; i < indices.size(); ++i) {
        if (indices[i] >= n) throw std::out_of_range("label index out of range");
        values[i] = labels[indices[i]];
    }
    return vek_labels(std::move(values), label_names);
}

buffer<std::uint8_t> vek_labels::healthy_mask() const {
    return mask_where(labels, [](std::int8_t v) { return v == LABEL_HEALTHY; });
}

buffer<std::uint8_t> vek_labels::labeled_mask() const {
    return mask_where(labels, [](std::int8_t v) { return v != LABEL_UNLABELED; });
}

buffer<std::uint8_t> vek_labels::unlabeled_mask() const {
    return mask_where(labels, [](std::int8_t v) { return v == LABEL_UNLABELED; });
}

buffer<std::uint8_t> vek_labels::mask(std::int8_t value) const {
    return mask_where(labels, [value](std::int8_t v) { return v == value; });
}

buffer<std::uint8_t> vek_labels::mask(const std::string& name) const { return mask(name_to_value(name)); }

buffer<std::int8_t> vek_labels::to_binary(const positive_label& positive) const {
    bool marks = true;
    std::int8_t p;
    if (const auto* value = std::get_if<std::int8_t>(&positive)) {
        p = *value;
    } else {
        const std::string& name = std::get<std::string>(positive);
        p = name_to_value(name);
        // An unresolved name also yields -1, which would mark every unlabeled signal as positive.
        // `marks` turns matching off in that case, leaving only 0 and -1 in the result.
        marks = p != LABEL_UNLABELED || lower_ascii(name) == LABEL_NAME_UNLABELED;
    }
    buffer<std::int8_t> out(labels.size(), init::none);
    const std::int8_t* src = labels.data();
    std::int8_t* dst = out.data();
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const std::int8_t v = src[i];
        const std::int8_t base = v == LABEL_UNLABELED ? std::int8_t{-1} : std::int8_t{0};
        // The positive test comes before the base value, so asking for -1 itself works: labels
        // {-1, 0, 2} give {1, 0, 0}, whereas asking for 2 gives {-1, 0, 1}.
        dst[i] = marks && v == p ? std::int8_t{1} : base;
    }
    return out;
}

std::map<std::string, std::size_t> vek_labels::class_distribution() const {
    const value_counts counts = count_values(labels.data(), labels.size());
    std::map<std::string, std::size_t> dist;
    // Classes that share a name (a set failing verify_integrity) are summed.
    for (int v = min_value; v <= max_value; ++v) {
        const auto value = static_cast<std::int8_t>(v);
        // The guard keeps operator[] from creating zero entries for values that do not occur.
        if (counts[slot(value)]) dist[label_name_of_value(value)] += counts[slot(value)];
    }
    return dist;
}

array2d<float> vek_labels::to_one_hot() const {
    const std::size_t n = labels.size();
    const std::size_t k = num_classes();
    // Without any class the result still has one column, so its width is never zero. The loop
    // writes only the ones and relies on the array starting out as zeros.
    array2d<float> out(n, k == 0 ? 1 : k);
    if (k == 0) return out;
    float* dst = out.mutable_data();
    const std::int8_t* src = labels.data();
    for (std::size_t i = 0; i < n; ++i) {
        const std::int8_t v = src[i];
        // Columns are values, not ranks. Labels {0, 2, 5} give three columns, so the row for 5
        // stays zero; after clean_labels the same set reads {0, 1, 2} and every row gets its 1.
        if (v >= 0 && static_cast<std::size_t>(v) < k) dst[i * k + static_cast<std::size_t>(v)] = 1.0f;
    }
    return out;
}

}  // namespace vekbase

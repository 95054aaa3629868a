#include "search/text_index.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/temporal_core.h"

namespace taverin {

void check_settings(const SearchSettings& settings) {
  if (!std::isfinite(settings.k1) || settings.k1 < 0) {
    throw std::invalid_argument("k1 must be a finite number >= 0");
  }
  if (!std::isfinite(settings.b) || settings.b < 0 || settings.b > 1) {
    throw std::invalid_argument("b must lie in [0, 1]");
  }
  for (const auto& [key, weight] : settings.field_weights) {
    if (!std::isfinite(weight) || weight < 0) {
      throw std::invalid_argument("the weight of field '" + key + "' must be finite and >= 0");
    }
  }
  Tokenizer check(settings.language);
}

TextIndex::TextIndex(SearchSettings settings)
    : settings_(std::move(settings)), tokenizer_(settings_.language) {}

std::shared_ptr<StoreAttachment> TextIndex::fresh() const {
  return std::make_shared<TextIndex>(settings_);
}

void TextIndex::start_again(const ReadHandle& core) {
  for (auto& list : postings_) list.clear();
  for (auto& list : blocks_) list.clear();
  lengths_.clear();
  total_length_ = 0;
  key_weights_.clear();
  generation_ = core.layout_generation();
}

void TextIndex::catch_up(const ReadHandle& core) {
  if (generation_ != core.layout_generation() || lengths_.size() > core.record_count()) {
    start_again(core);
  }
  lengths_.reserve(core.record_count());
  for (auto index = static_cast<record_index>(lengths_.size()); index < core.record_count();
       ++index) {
    file_record(core, index);
  }
}

void TextIndex::file_record(const ReadHandle& core, record_index index) {
  const StoredEvent& record = core.record(index);
  length_ = 0;
  file_text(core.type_name(record), 1.0F);
  for (const DataEntry& entry : core.data(record)) {
    const float weight = key_weight(core, entry.key);
    if (weight > 0) file_text(core.data_value(entry), weight);
  }
  const auto length = static_cast<float>(length_);
  for (term_number term : touched_) {
    file_posting(term, {index, static_cast<float>(counts_[term])}, length);
    counts_[term] = 0;
  }
  touched_.clear();
  lengths_.push_back(length);
  total_length_ += length;
}

void TextIndex::file_posting(term_number term, Posting posting, float length) {
  std::vector<Posting>& postings = postings_[term];
  std::vector<PostingBlock>& blocks = blocks_[term];
  if (postings.size() % kPostingsPerBlock == 0) {
    blocks.push_back({posting.record, posting.frequency, length});
  } else {
    PostingBlock& block = blocks.back();
    block.last_record = posting.record;
    block.max_frequency = std::max(block.max_frequency, posting.frequency);
    block.min_length = std::min(block.min_length, length);
  }
  postings.push_back(posting);
}

void TextIndex::file_text(std::string_view text, float weight) {
  tokenizer_.for_each_word(text, [&](std::string_view word) {
    const term_number term = term_for_word(word);
    if (term == kStopWord) return;
    if (counts_[term] == 0) touched_.push_back(term);
    counts_[term] += weight;
    length_ += weight;
  });
}

term_number TextIndex::term_for_word(std::string_view word) {
  if (auto found = words_.find(word); found != words_.end()) return found->second;
  const std::string_view stem = tokenizer_.term_of(word);
  term_number term = kStopWord;
  if (!stem.empty()) {
    auto [place, added] = terms_.try_emplace(std::string(stem), postings_.size());
    if (added) {
      postings_.emplace_back();
      blocks_.emplace_back();
      words_of_.emplace_back();
      counts_.push_back(0);
    }
    term = place->second;
  }
  const auto filed = words_.emplace(word, term).first;
  if (term != kStopWord) words_of_[term].push_back(&filed->first);  // Nodes never move.
  return term;
}

float TextIndex::key_weight(const ReadHandle& core, name_number key) {
  if (key >= key_weights_.size()) key_weights_.resize(key + 1, -1.0F);
  if (key_weights_[key] < 0) {
    key_weights_[key] = static_cast<float>(field_weight(core.data_key(DataEntry{key, 0})));
  }
  return key_weights_[key];
}

double TextIndex::field_weight(std::string_view key) const {
  const auto found = settings_.field_weights.find(key);
  return found == settings_.field_weights.end() ? 1.0 : found->second;
}

std::optional<term_number> TextIndex::find_term(std::string_view term) const {
  const auto found = terms_.find(term);
  if (found == terms_.end()) return std::nullopt;
  return found->second;
}

std::optional<term_number> TextIndex::filed_term(std::string_view word) const {
  const auto found = words_.find(word);
  if (found == words_.end()) return std::nullopt;
  return found->second;
}

double TextIndex::average_length() const {
  return lengths_.empty() ? 0.0 : total_length_ / static_cast<double>(lengths_.size());
}

}  // namespace taverin

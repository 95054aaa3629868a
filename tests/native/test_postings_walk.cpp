// The postings walk alone, over postings filed by hand: whatever floors its caller returns, it
// hands over every record that could reach them, with the score every record has summed in
// query order, in ascending order and once each; so the best few it leaves are those scoring
// every record gives, ties included. The spelling edits are checked beside it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "search/bm25.h"
#include "search/postings_walk.h"
#include "search/ranked.h"
#include "search/spelling.h"

namespace taverin {
namespace {

// Postings of a few terms over records, each record's length, and each record's time, which
// breaks ties of score.
struct Corpus {
  std::vector<float> lengths;
  std::vector<time_point> times;
  std::vector<std::map<record_index, float>> postings;  // By term: record -> frequency.
  PostingLists lists;

  double average_length() const {
    double total = 0;
    for (float length : lengths) total += length;
    return total / static_cast<double>(lengths.size());
  }
  void file() {
    for (term_number term = 0; term < postings.size(); ++term) {
      for (const auto& [record, frequency] : postings[term]) {
        lists.add(term, {record, frequency}, lengths[record]);
      }
    }
  }
};

// few_values draws frequencies and lengths from a handful of values, so many scores are equal.
Corpus drawn_corpus(std::size_t records, std::size_t terms, double share, bool few_values,
                    std::mt19937& random) {
  Corpus corpus;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (std::size_t record = 0; record < records; ++record) {
    corpus.lengths.push_back(few_values ? static_cast<float>(4 + random() % 3)
                                        : static_cast<float>(1 + random() % 300));
    corpus.times.push_back(time_point{} + std::chrono::seconds(random() % 5));
  }
  corpus.postings.resize(terms);
  for (std::size_t term = 0; term < terms; ++term) {
    // Later terms are rarer, so their bounds differ and the walk has optional terms to skip.
    const double term_share = share / static_cast<double>(1 + term);
    for (std::size_t record = 0; record < records; ++record) {
      if (unit(random) >= term_share) continue;
      corpus.postings[term][static_cast<record_index>(record)] =
          few_values ? 1.0F : static_cast<float>(1 + random() % 6);
    }
  }
  corpus.file();
  return corpus;
}

std::vector<QueryTerm> query_terms(const Corpus& corpus, const Bm25& bm25) {
  std::vector<QueryTerm> terms;
  for (term_number term = 0; term < corpus.postings.size(); ++term) {
    PostingCursor cursor(corpus.lists, term);
    const double idf = bm25.idf(cursor.size());
    terms.push_back({std::move(cursor), idf, terms.size(), 0.0, {}});
  }
  return terms;
}

// Every record's score by the terms holding it, summed in query order; records no term holds
// are left out.
std::map<record_index, double> every_score(const Corpus& corpus, const Bm25& bm25) {
  std::vector<QueryTerm> terms = query_terms(corpus, bm25);
  std::map<record_index, double> scores;
  for (record_index record = 0; record < corpus.lengths.size(); ++record) {
    double score = 0;
    bool held = false;
    for (term_number term = 0; term < terms.size(); ++term) {
      const auto found = corpus.postings[term].find(record);
      if (found == corpus.postings[term].end()) continue;
      score += bm25.term_score(terms[term], {record, found->second});
      held = true;
    }
    if (held) scores[record] = score;
  }
  return scores;
}

struct WalkCase {
  const char* name;
  std::size_t records;
  std::size_t terms;
  double share;  // Of the records the first term holds.
  bool few_values;
  std::size_t kept;
};

void PrintTo(const WalkCase& shape, std::ostream* out) { *out << shape.name; }

class PostingsWalkTest : public ::testing::TestWithParam<WalkCase> {};

// The walk's best `kept`, collected as a search collects them, are those of scoring every record,
// and every record handed over comes once, in ascending order, with its exact score.
TEST_P(PostingsWalkTest, KeepsTheBestThatScoringEveryRecordGives) {
  const WalkCase& shape = GetParam();
  std::mt19937 random(static_cast<unsigned>(shape.records * 31 + shape.terms));
  const Corpus corpus =
      drawn_corpus(shape.records, shape.terms, shape.share, shape.few_values, random);
  const Bm25 bm25(1.2, 0.75, corpus.lengths, corpus.average_length());
  const std::map<record_index, double> scores = every_score(corpus, bm25);

  BestRanked expected(shape.kept);
  for (const auto& [record, score] : scores) {
    const Ranked candidate{score, corpus.times[record], record};
    if (expected.could_enter(candidate)) expected.add(candidate);
  }

  BestRanked top(shape.kept);
  std::vector<record_index> handed;
  PostingsWalk(bm25, query_terms(corpus, bm25)).run([&](record_index record, double score) {
    EXPECT_TRUE(handed.empty() || handed.back() < record) << record;
    handed.push_back(record);
    EXPECT_EQ(score, scores.at(record)) << record;
    const Ranked candidate{score, corpus.times[record], record};
    if (top.could_enter(candidate)) top.add(candidate);
    return top.floor();
  });

  const std::vector<Ranked> walked = top.take_sorted();
  const std::vector<Ranked> wanted = expected.take_sorted();
  ASSERT_EQ(walked.size(), wanted.size());
  for (std::size_t place = 0; place < wanted.size(); ++place) {
    EXPECT_EQ(walked[place].record, wanted[place].record) << place;
    EXPECT_EQ(walked[place].score, wanted[place].score) << place;
  }
}

// With a floor the caller holds fixed, the walk hands over at least every record reaching it.
TEST_P(PostingsWalkTest, HandsOverEveryRecordReachingAFixedFloor) {
  const WalkCase& shape = GetParam();
  std::mt19937 random(static_cast<unsigned>(shape.records * 17 + shape.terms));
  const Corpus corpus =
      drawn_corpus(shape.records, shape.terms, shape.share, shape.few_values, random);
  const Bm25 bm25(1.2, 0.75, corpus.lengths, corpus.average_length());
  const std::map<record_index, double> scores = every_score(corpus, bm25);
  if (scores.empty()) return;
  std::vector<double> ordered;
  for (const auto& [record, score] : scores) ordered.push_back(score);
  std::sort(ordered.begin(), ordered.end(), std::greater<>());
  // A floor equal to a score, so records tying with it must come too.
  const double floor = ordered[std::min(ordered.size() - 1, shape.kept)];

  std::set<record_index> handed;
  PostingsWalk(bm25, query_terms(corpus, bm25)).run([&](record_index record, double) {
    handed.insert(record);
    return floor;
  });
  for (const auto& [record, score] : scores) {
    if (score >= floor) {
      EXPECT_TRUE(handed.contains(record)) << record << " scores " << score;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, PostingsWalkTest,
                         ::testing::Values(
                             // One term: the lone proposing term skips whole blocks.
                             WalkCase{"one_term", 3000, 1, 0.5, false, 10},
                             // Many equal scores: ties at the floor decide by time and record.
                             WalkCase{"ties", 3000, 2, 0.6, true, 10},
                             WalkCase{"ties_one_kept", 2000, 3, 0.5, true, 1},
                             WalkCase{"five_terms", 5000, 5, 0.4, false, 10},
                             WalkCase{"five_terms_deep", 5000, 5, 0.4, false, 300},
                             // More kept than there are hits: nothing may be pruned.
                             WalkCase{"keeps_all", 400, 3, 0.3, false, 100000},
                             // Postings of exactly one block, and one over.
                             WalkCase{"one_block", kPostingsPerBlock, 2, 1.0, false, 5},
                             WalkCase{"block_and_one", kPostingsPerBlock + 1, 2, 1.0, true, 5},
                             WalkCase{"one_record", 1, 2, 1.0, false, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PostingsWalk, TermsWithoutPostingsHandOverNothing) {
  Corpus corpus;
  corpus.lengths = {3.0F, 4.0F};
  corpus.times = {time_point{}, time_point{}};
  corpus.postings.resize(2);
  corpus.file();
  const Bm25 bm25(1.2, 0.75, corpus.lengths, corpus.average_length());
  std::size_t handed = 0;
  PostingsWalk(bm25, query_terms(corpus, bm25)).run([&](record_index, double) {
    ++handed;
    return -std::numeric_limits<double>::infinity();
  });
  PostingsWalk(bm25, {}).run([&](record_index, double) {
    ++handed;
    return 0.0;
  });
  EXPECT_EQ(handed, 0U);
}

// score_records hands over the given records some term holds, in their order, with their
// scores, and only those, whatever source gives their counts (here the postings themselves).
TEST(PostingsWalk, ScoresGivenRecordsByLookingThemUp) {
  std::mt19937 random(3);
  const Corpus corpus = drawn_corpus(500, 3, 0.3, false, random);
  const Bm25 bm25(1.2, 0.75, corpus.lengths, corpus.average_length());
  const std::map<record_index, double> scores = every_score(corpus, bm25);
  const std::vector<record_index> records = {0, 1, 7, 64, 65, 200, 499};
  std::vector<QueryTerm> terms = query_terms(corpus, bm25);
  std::vector<record_index> handed;
  const auto seek_each_term = [&](record_index record, std::span<float> by_term) {
    for (std::size_t t = 0; t < terms.size(); ++t) {
      PostingCursor& cursor = terms[t].cursor;
      cursor.seek(record);
      by_term[t] = cursor.record() == record ? cursor.posting().frequency : 0.0F;
    }
  };
  score_records(bm25, terms, records, seek_each_term, [&](record_index record, double score) {
    handed.push_back(record);
    EXPECT_EQ(score, scores.at(record)) << record;
    return std::numeric_limits<double>::infinity();
  });
  std::vector<record_index> expected;
  for (record_index record : records) {
    if (scores.contains(record)) expected.push_back(record);
  }
  EXPECT_EQ(handed, expected);
}

// Every edit of a word keeps its characters whole: a character of several bytes is deleted,
// swapped or replaced as one.
TEST(Spelling, EditsKeepCharactersWhole) {
  const struct {
    std::string word;
    std::vector<std::string> some_edits;
  } cases[] = {
      {"", {"a", "9"}},
      {"a", {"", "b", "ab", "ba"}},
      {"caf\xC3\xA9",
       {"caf", "cafe",
        "ca\xC3\xA9"
        "f",
        "acf\xC3\xA9", "caf\xC3\xA9z"}},
      {"\xE4\xB8\xAD\xE6\x96\x87", {"\xE4\xB8\xAD", "\xE6\x96\x87\xE4\xB8\xAD", "a\xE6\x96\x87"}},
  };
  for (const auto& [word, some_edits] : cases) {
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at < word.size(); ++at) {
      if ((static_cast<unsigned char>(word[at]) & 0xC0) != 0x80) starts.push_back(at);
    }
    starts.push_back(word.size());
    const std::size_t characters = starts.size() - 1;
    std::size_t visited = 0;
    std::set<std::string> edits;
    for_each_edit(word, starts, [&](const std::string& edited) {
      ++visited;
      edits.insert(edited);
    });
    // Deletions, swaps of neighbours, replacements and insertions.
    const std::size_t swaps = characters == 0 ? 0 : characters - 1;
    EXPECT_EQ(visited, characters + swaps + kEditCharacters.size() * (2 * characters + 1)) << word;
    for (const std::string& edit : some_edits) EXPECT_TRUE(edits.contains(edit)) << edit;
    for (const std::string& edit : edits) {
      // No edit cuts a character: every lead byte of one is followed by all its others.
      std::size_t continuation = 0;
      for (unsigned char byte : edit) {
        if ((byte & 0xC0) == 0x80) {
          ASSERT_GT(continuation, 0U) << word << " -> " << edit;
          --continuation;
        } else {
          ASSERT_EQ(continuation, 0U) << word << " -> " << edit;
          continuation = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : byte >= 0xC0 ? 1 : 0;
        }
      }
      EXPECT_EQ(continuation, 0U) << word << " -> " << edit;
    }
  }
}

}  // namespace
}  // namespace taverin

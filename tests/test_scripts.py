"""Search in scripts written without spaces or with marks that are letters, and the typo rule
read against the words the store holds: a word inside a sentence is found, marks that make
another letter keep it, and a misspelt word finds the word it meant, whatever that word's stem."""

import pytest
from hypothesis import example, given
from hypothesis import strategies as st

import taverin
from conftest import make_event


def store_of(core, texts):
    for number, value in enumerate(texts):
        core.add_event(make_event(id=f"e{number}", recorded_at=number, data={"text": value}))
    return core


def found(core, query):
    return [hit.event.data["text"] for hit in core.search(query)]


@pytest.mark.parametrize("texts, query, expected", [
    (["我住在北京，喜欢吃饺子", "我住在上海"], "北京", ["我住在北京，喜欢吃饺子"]),
    (["東京タワーに行きました", "大阪城を見ました"], "東京", ["東京タワーに行きました"]),
    (["ビールを飲みます", "ヒールを履きます"], "ビール", ["ビールを飲みます"]),
    (["ผมชอบกินข้าวมาก", "วันนี้อากาศดี"], "ข้าว", ["ผมชอบกินข้าวมาก"]),
    (["저는 서울에 살아요", "부산은 바다가 좋아요"], "서울", ["저는 서울에 살아요"]),
    (["Café au lait", "cafe noir", "kafe"], "CAFÉ", ["cafe noir", "Café au lait"]),
], ids=["chinese", "japanese-kanji", "katakana-mark", "thai", "korean-particle", "latin-accent"])
def test_a_word_of_any_script_finds_the_text_holding_it(core, texts, query, expected):
    store_of(core, texts)
    assert found(core, query) == expected


@pytest.mark.parametrize("word, other, folds_away", [
    ("ビール", "ヒール", False),   # beer, heel: the voicing mark makes another letter
    ("กิน", "กน", False),         # Thai vowel signs are letters
    ("किताब", "कतब", False),       # Hindi vowel signs too
    ("ё", "е", True),             # Cyrillic: the diaeresis is an accent
    ("كَتَبَ", "كتب", True),         # Arabic vowel points are written or not
    ("שָׁלוֹם", "שלום", True),       # Hebrew ones too
])
def test_marks_are_folded_away_only_where_they_are_diacritics(word, other, folds_away):
    same = taverin.tokenize(word, language=None) == taverin.tokenize(other, language=None)
    assert same == folds_away


@given(st.text(alphabet="aé\u0301\u0483ёΩά\u0531' -", max_size=16))
@example("e\u0301")
@example("\u0301a")
@example("\u0531\u0301")
def test_text_of_spaced_scripts_alone_folds_as_beside_any_other(text):
    # Text below U+0580 takes a shortcut; with a Thai word after it, the general path, which
    # must fold it the same.
    assert taverin.tokenize(text + " ข", language=None) == taverin.tokenize(text, language=None) + ["ข"]


@pytest.mark.parametrize("text, terms", [
    ("北京", ["北京"]),
    ("北", ["北"]),
    ("我住在北京", ["我住", "住在", "在北", "北京"]),
    ("서울에 가요", ["서울", "울에", "가요"]),
    ("ビールを飲む", ["ビール", "を飲", "飲む"]),
    ("2024年の東京", ["2024", "年の", "の東", "東京"]),
    ("Tokyo東京", ["tokyo", "東京"]),
])
def test_scripts_without_spaces_are_read_in_overlapping_pairs(text, terms):
    assert taverin.tokenize(text, language=None) == terms


@pytest.mark.parametrize("held, query", [
    ("the meeting was long", "meetnig"),
    ("a quiet morning", "mornng"),
    ("my appointment at noon", "appointmnt"),
    ("see you on Tuesday", "Tuesdy"),
])
def test_a_misspelt_word_is_read_against_the_words_held_then_stemmed(core, held, query):
    store_of(core, [held, "something else"])
    assert found(core, query) == [held]


def test_a_long_unknown_word_is_not_corrected_and_a_long_query_is_refused(core):
    store_of(core, ["a" * 40, "abcdefghij" * 4])
    # A word longer than any word corrected is read only as it is.
    assert found(core, "b" + "a" * 39) == []
    assert found(core, "abcdefghij" * 4) == ["abcdefghij" * 4]
    assert found(core, "x" + "q" * 10_000) == []
    words = " ".join(f"w{number}" for number in range(256))
    assert found(core, words) == []
    with pytest.raises(ValueError, match="at most 256 distinct words"):
        core.search(words + " w256")
    # Repeated words count once.
    assert found(core, " ".join(["abcdefghij" * 4] * 1000)) == ["abcdefghij" * 4]


def test_the_search_tool_refuses_a_query_of_too_many_words(core):
    store_of(core, ["w1 w2"])
    adapter = taverin.LLMToolAdapter(core, taverin.TemporalEngine(core), checked=True)
    answer = adapter.handle_tool_call("search", {"query": " ".join(f"w{n}" for n in range(257))})
    assert answer["ok"] is False and "at most 256 distinct words" in answer["error"]


def test_a_pruned_word_no_longer_corrects_a_misspelt_one(core):
    core.add_event(make_event(id="said", data={"text": "she meets him"}))
    core.add_event(make_event(id="plan", branch_id="b1", data={"text": "the meeting"}))
    assert [hit.event.id for hit in core.search("meetnig", branch="b1")] == ["plan"]
    core.prune_branch("b1")
    # "meeting" was the held word one edit away; with it gone, nothing stands for "meetnig".
    assert core.search("meetnig") == []

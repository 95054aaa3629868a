"""A LangGraph agent keeps its memories in taverin, offline: LangGraph's graph, LangChain's fake
chat model and deterministic fake embeddings, and a durable TaverinStore.

    python examples/langgraph_store.py [FOLDER]

The graph recalls what it knows about the user before it answers and writes what it learned
after; a corrected memory is a new version, and the old one stays readable as of its time.
"""

import sys
import tempfile
from pathlib import Path
from typing import TypedDict

from langchain_core.embeddings import DeterministicFakeEmbedding
from langchain_core.language_models.fake_chat_models import GenericFakeChatModel
from langchain_core.messages import AIMessage
from langgraph.graph import END, START, StateGraph
from langgraph.store.base import BaseStore, IndexConfig

from taverin.langgraph import TaverinStore


class State(TypedDict):
    question: str
    fact: str
    answer: str


MODEL = GenericFakeChatModel(messages=iter([AIMessage("You live in Lisbon."), AIMessage("You live in Porto.")]))
USER = ("users", "ana", "memories")


def recall(state: State, store: BaseStore) -> dict[str, str]:
    memories = store.search(USER, query=state["question"], limit=1)
    context = memories[0].value["text"] if memories else "nothing yet"
    reply = MODEL.invoke(f"Known: {context}. Question: {state['question']}")
    return {"answer": str(reply.content)}


def remember(state: State, store: BaseStore) -> dict[str, str]:
    store.put(USER, "home", {"text": state["fact"], "kind": "home"})
    return {}


def build(store: TaverinStore):
    graph = StateGraph(State)
    graph.add_node("remember", remember)
    graph.add_node("recall", recall)
    graph.add_edge(START, "remember")
    graph.add_edge("remember", "recall")
    graph.add_edge("recall", END)
    return graph.compile(store=store)


def main(folder: str) -> None:
    index: IndexConfig = {"dims": 64, "embed": DeterministicFakeEmbedding(size=64), "fields": ["text"]}
    path = str(Path(folder) / "agent-memory.tav")
    with TaverinStore(path, index=index) as store:
        agent = build(store)
        first = agent.invoke({"question": "Where do I live?", "fact": "Ana lives in Lisbon", "answer": ""})
        print("answer:", first["answer"])
        before_move = store.get(USER, "home")
        assert before_move is not None
        second = agent.invoke({"question": "Where do I live?", "fact": "Ana moved to Porto", "answer": ""})
        print("answer:", second["answer"])
    with TaverinStore(path, index=index) as store:
        now = store.get(USER, "home")
        then = store.get_as_of(USER, "home", before_move.updated_at)
        print("now:", now.value["text"] if now else None)
        print("as of the first run:", then.value["text"] if then else None)
        print("versions:", len(store.history(USER, "home")))
        print("homes:", [i.key for i in store.search(USER, filter={"kind": "home"})])


if __name__ == "__main__":
    if len(sys.argv) > 1:
        main(sys.argv[1])
    else:
        with tempfile.TemporaryDirectory() as scratch:
            main(scratch)

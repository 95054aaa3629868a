"""Loaded with `-p langgraph_store_plugin` into LangGraph's own store suite: every
`InMemoryStore` the suite builds is a TaverinStore."""

import langgraph.store.memory

from taverin.langgraph import TaverinStore

langgraph.store.memory.InMemoryStore = TaverinStore  # type: ignore[misc]

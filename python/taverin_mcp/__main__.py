import sys

from taverin_mcp.server import main

sys.exit(main())

#!/usr/bin/env python3
"""Placeholder engine simulator (replaced by the full simulator)."""
import sys
print("[SAU 模拟器] 这是模拟运行，未连接任何平台")
sys.exit(2)

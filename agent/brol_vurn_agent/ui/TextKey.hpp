#pragma once
// Marks a key of the UI text lookup that is kept somewhere (a constant, a table, a
// member) and handed to L() later: textKey("…") is the key itself. The string table's
// source check reads these marks as it reads the literals given to L() and Lf(), so a
// key that reaches the lookup through a name is checked too. Plain C++: libraries
// without Qt mark their keys the same way.
consteval const char* textKey(const char* key) { return key; }

// The order in which the menu lists products, categories and combos: the sort order first (a row
// without one counts as 2^30 - 1, so it follows every smaller one), then name, then id, all in
// SQLite's default byte-wise text order so that the order is total.
#pragma once

#define KELMOR_MENU_ORDER "ORDER BY COALESCE(sort_order, 1073741823) ASC, name ASC, id ASC"

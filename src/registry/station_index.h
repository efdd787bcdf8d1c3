// A hash index over the mac texts of the rows in use, private to the registry.
#pragma once

// Number of the slot where the search for a 17-character text starts.
unsigned station_index_home_slot(const char* mac);
// Adds a row just filled at the end of the table.
void station_index_add(int row);
// True when a row in use holds the 17-character text `mac`.
bool station_index_lookup(const char* mac);
void station_index_clear();

/* Who may edit an entry's command line at the menu: nobody under
 * "editor no" in loader.conf, whoever types the editor password when
 * loader.conf has one (editor-password), anyone else. */
#ifndef KIT_LOADER_EDITOR_GATE_H
#define KIT_LOADER_EDITOR_GATE_H

#include "images/entries/entries.h"

/* Asks at the bottom rows of the screen as needed; 1 when editing may
 * start, 0 after saying why not (the caller draws the menu again). */
int editor_gate(const struct loader_conf *c);

#endif

// The opener plugin's link interception (with interception on). Filled in with the page scripts.

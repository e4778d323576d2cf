// The two status signals around an update, sent as control requests.
#pragma once

void set_feature_status_1();
void set_feature_status_2();

// The mail alert: the settings file and the alert mail.
#pragma once

int load_settings();
int send_alert_mail();

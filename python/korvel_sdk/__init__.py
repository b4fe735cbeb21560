"""korvel_sdk: the host package; its native core is `korvel_sdk._korvel_native`."""

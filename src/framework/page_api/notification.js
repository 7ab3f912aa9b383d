// The notification plugin's page API: __TAVRIX__.notification.
(function () {
  'use strict';
  var t = window.__TAVRIX__;
  if (!t || t.notification) return;
  function call(command, args) { return t.core.invoke('plugin:notification|' + command, args || {}); }
  t.notification = {
    isPermissionGranted: function () { return call('is_permission_granted'); },
    requestPermission: function () { return call('request_permission'); },
    permissionState: function () { return call('permission_state'); },
    sendNotification: function (options) {
      var o = typeof options === 'string' ? { title: options } : (options || {});
      return call('notify', { options: o });
    },
    invoke: call
  };
})();

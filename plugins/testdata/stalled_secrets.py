'''A secret service that opens sessions but never answers a store call, as a
service without a default collection or with an unanswered unlock prompt
behaves towards its caller.'''

import dbus
import dbus.service

BUS_NAME = 'org.freedesktop.secrets'
MAIN_OBJ = '/org/freedesktop/secrets'
MAIN_IFACE = 'org.freedesktop.Secret.Service'
SYSTEM_BUS = False

COLLECTION_IFACE = 'org.freedesktop.Secret.Collection'


class StalledCollection(dbus.service.Object):
    '''Holds every CreateItem call and answers none.'''

    # Looked up first by the mock's method dispatch, which then falls back
    # to the ordinary one.
    methods = {}
    interface = COLLECTION_IFACE

    def __init__(self, bus_name, path):
        dbus.service.Object.__init__(self, bus_name, path)
        self.held = []

    @dbus.service.method(COLLECTION_IFACE, in_signature='a{sv}(oayays)b', out_signature='oo',
                         async_callbacks=('reply', 'error'))
    def CreateItem(self, properties, secret, replace, reply, error):
        self.held.append((reply, error))


def load(mock, parameters):
    mock.AddMethods(MAIN_IFACE, [
        # Only the plain algorithm: the client falls back to it.
        ('OpenSession', 'sv', 'vo',
         'if args[0] != "plain":\n'
         '    raise dbus.exceptions.DBusException("plain only", name="org.freedesktop.DBus.Error.NotSupported")\n'
         'ret = (dbus.String("", variant_level=1), dbus.ObjectPath("/org/freedesktop/secrets/session/s1"))'),
        ('SearchItems', 'a{ss}', 'aoao', 'ret = ([], [])'),
        ('ReadAlias', 's', 'o', 'ret = dbus.ObjectPath("/org/freedesktop/secrets/aliases/default")'),
    ])
    mock.AddProperties(MAIN_IFACE, {
        'Collections': dbus.Array([dbus.ObjectPath('/org/freedesktop/secrets/aliases/default')], signature='o'),
    })
    mock.stalled = [StalledCollection(mock.bus_name, path) for path in (
        '/org/freedesktop/secrets/aliases/default', '/org/freedesktop/secrets/collection/login')]

#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: libzavagt developers
# MIT License (see LICENSE or https://opensource.org/licenses/MIT)

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: runas
short_description: Set the user and group an agent's executable runs as
version_added: "0.2.0"
description:
  - Sets the user and group an executable of an agent runs as (its owner with the set-user-ID
    bit, its group with the set-group-ID bit), or makes it run as its caller, through
    C(zavagt runas set) on the managed host.
  - What no option names is left as it is. When the executable already has that owner, group and
    set-ID bits, it is not touched and the task reports no change.
author:
  - libzavagt developers (@libzavagt)
extends_documentation_fragment:
  - ansible.builtin.action_common_attributes
  - zavagt.agent.common
attributes:
  check_mode:
    support: full
    details: The tool works the change out and checks it, and changes nothing (C(--dry-run)).
  diff_mode:
    support: full
    details: The executable's owner, group and mode before and after.
  platform:
    platforms: posix
options:
  path:
    description: The executable (as M(zavagt.agent.agent_info) lists them in C(dirs.executables)).
    type: path
    required: true
  user:
    description: The user the executable runs as (its owner, with the set-user-ID bit).
    type: str
  group:
    description: The group the executable runs with (its group, with the set-group-ID bit).
    type: str
  clear_user:
    description: Make the executable run as its caller (clear the set-user-ID bit; the owner stays).
    type: bool
    default: false
  clear_group:
    description: Make the executable run with its caller's group (clear the set-group-ID bit; the
      group stays).
    type: bool
    default: false
notes:
  - Changing the owner of a file needs the privilege to do so (usually root).
seealso:
  - module: zavagt.agent.agent_info
'''

EXAMPLES = r'''
- name: The collector runs as the agent's own user
  zavagt.agent.runas:
    path: /opt/agents/abc123/ux/bin/ux-collector
    user: zagent
    group: zagent

- name: The agent runs as whoever starts it
  zavagt.agent.runas:
    path: /opt/agents/abc123/ux/bin/ux-agent
    clear_user: true
    clear_group: true
'''

RETURN = r'''
changed:
  description: Whether the executable was changed (or, in check mode, would be).
  returned: always
  type: bool
file:
  description: The executable.
  returned: success
  type: str
user:
  description: The user the executable runs as afterwards (in check mode, now); empty when it
    runs as its caller.
  returned: success
  type: str
group:
  description: The group the executable runs with afterwards (in check mode, now); empty when
    it runs with its caller's.
  returned: success
  type: str
diff:
  description: The executable's owner, group and mode before and after.
  returned: in diff mode
  type: dict
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.zavagt.agent.plugins.module_utils.zavagt import (
    Zavagt, common_argument_spec, ownership_text)


def main():
    argument_spec = common_argument_spec()
    argument_spec.update(
        path=dict(type='path', required=True),
        user=dict(type='str'),
        group=dict(type='str'),
        clear_user=dict(type='bool', default=False),
        clear_group=dict(type='bool', default=False),
    )
    module = AnsibleModule(
        argument_spec=argument_spec,
        supports_check_mode=True,
        mutually_exclusive=[['user', 'clear_user'], ['group', 'clear_group']],
    )
    p = module.params
    options = ['--json']
    if p['user']:
        options += ['-u', p['user']]
    if p['group']:
        options += ['-g', p['group']]
    if p['clear_user']:
        options.append('--clear-user')
    if p['clear_group']:
        options.append('--clear-group')
    if module.check_mode:
        options.append('--dry-run')
    if module._diff:
        options.append('--diff')
    if not (p['user'] or p['group'] or p['clear_user'] or p['clear_group']):
        module.fail_json(msg='one of user, group, clear_user, clear_group is needed')

    tool = Zavagt(module)
    dummy, data, dummy = tool.run(['runas', 'set'] + options + ['--', p['path']])
    result = dict(changed=bool(data.get('changed')), file=data.get('file'))
    dummy, now, dummy = tool.run(['runas', 'get', '--json', '--', p['path']])
    result['user'], result['group'] = now.get('user', ''), now.get('group', '')
    if module._diff and 'diff' in data:
        result['diff'] = dict(before=ownership_text(data['diff'].get('before')),
                              after=ownership_text(data['diff'].get('after')),
                              before_header=p['path'], after_header=p['path'])
    module.exit_json(**result)


if __name__ == '__main__':
    main()

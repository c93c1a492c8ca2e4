#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: basic
short_description: Apply a monitoring agent's basic settings through its configuration tool
version_added: "0.1.0"
description:
  - Applies basic settings (how the agent reaches its management server, and the like) through
    the agent's own configuration tool, by way of C(zavagt basic set) on the managed host.
  - The settings are first compared with those the tool reports (C(zavagt basic get)); when none
    would change, the configuration tool is not run and the task reports no change.
author:
  - libzavagt developers
extends_documentation_fragment:
  - ansible.builtin.action_common_attributes
attributes:
  check_mode:
    support: full
    details: The comparison is made and reported; the configuration tool is not run.
  diff_mode:
    support: full
    details: The settings before and after; the values zavagt names secrets are masked.
  platform:
    platforms: posix
options:
  product:
    description: The agent's product code.
    type: str
    required: true
  settings:
    description:
      - The settings, as KEY and value. Values are given as text; a YAML boolean is refused, as
        YAML reads words such as C(YES) as one.
      - A key that the agent's metadata does not declare in its basic section is never read back,
        so it counts as a change on every run.
    type: dict
    required: true
  mode:
    description:
      - C(merge) keeps every setting not given; C(replace) drops them (the tool's C(-t replace)),
        so I(settings) must then hold every constant and required property.
    type: str
    choices: [merge, replace]
    default: merge
  zavagt_path:
    description: The C(zavagt) program on the managed host; found on the C(PATH) when not given.
    type: path
  home:
    description: The install home on the managed host (C(--home)); C(MORVEXHOME) of the module's
      environment when not given.
    type: path
notes:
  - Give the task C(no_log) when I(settings) holds a secret, so that it is not logged with the
    task's arguments. The values never stand on the managed host's command lines, which every
    local user can read; the tool reads them from its standard input.
seealso:
  - module: zavagt.agent.config
'''

EXAMPLES = r'''
- name: Point the agent at its management server
  zavagt.agent.basic:
    product: ux
    settings:
      HOSTNAME: zms1.example.com
      PORTNUMBER: 1918
    home: /opt/agents
'''

RETURN = r'''
changed:
  description: Whether the settings were changed (or, in check mode, would be).
  returned: always
  type: bool
cmd:
  description: The command line that was run; the settings' values are not on it (the tool reads
    them from its standard input).
  returned: always
  type: list
  elements: str
diff:
  description: The settings before and after, as KEY=VALUE lines.
  returned: in diff mode
  type: dict
findings:
  description: What the tool's checks against the agent's metadata found wrong, when the
    settings were refused.
  returned: on failure, when the tool reports them
  type: list
  elements: dict
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.zavagt.agent.plugins.module_utils.zavagt import (
    Zavagt, common_argument_spec, settings_text, values_text)


def main():
    argument_spec = common_argument_spec()
    argument_spec.update(
        product=dict(type='str', required=True),
        settings=dict(type='dict', required=True),
        mode=dict(type='str', choices=['merge', 'replace'], default='merge'),
    )
    module = AnsibleModule(argument_spec=argument_spec, supports_check_mode=True)
    p = module.params
    if not p['settings']:
        module.fail_json(msg='settings is empty')

    options = ['--json']
    if p['mode'] == 'replace':
        options += ['-t', 'replace']
    if module.check_mode:
        options.append('--dry-run')
    if module._diff:
        options.append('--diff')
    # The values go through standard input, never on the command line.
    values, error = values_text(p['settings'])
    if error:
        module.fail_json(msg=error)

    args = ['basic', 'set', p['product']] + options + ['--values-from', '-']
    tool = Zavagt(module)
    rc, data, err = tool.run(args, values=values)
    result = dict(changed=bool(data.get('changed')), cmd=tool.command(args))
    if module._diff and 'diff' in data:
        header = '%s (basic settings)' % p['product']
        result['diff'] = dict(before=settings_text(data['diff'].get('before')),
                              after=settings_text(data['diff'].get('after')),
                              before_header=header, after_header=header)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
